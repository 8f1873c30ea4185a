// One "restore" command: asks the data server for the files of a batch that are not yet
// restored, deciphers each into a temporary file in the engine's private temporary folder, and
// moves it into place with its attributes and times.
//
// Request: "restore\n<user hash>:<password hash>:<machine id>\n<body length>\n" and the body,
// "<timestamp>\n<manifest path>\n" per item, trailing white space removed. Reply: any number of
// "keepalive\n" lines between files; a file as "<manifest path>|<timestamp>\n<size>\n" and size
// bytes of Blowfish-ECB ciphertext (padding included); "DONE\n" at the end.
//
// Placing a file never follows a symbolic link a user planted in the target's folder chain (see
// platform/target_folder.h). For a requester who is not root, the target's folders are reached
// and made, an existing target replaced and the file placed with the requester's identity: a
// target the requester could not write is refused (RESULT_RESTORE_MKDIR_FAILED when the folder
// cannot be reached or made, RESULT_RESTORE_SAVE_FAILED when the file cannot be placed), and
// what is made belongs to the requester. For root, the file and any folder created for it take
// the owner and group of the folder they land in. A restored file of this machine's backup
// gets the permission bits the engine recorded when it read that version (RestoredFileMode,
// restore_read_rights.h); without a record it is readable by its owner alone (0600: the
// original may have been private). The read-only attribute removes the write bit. For a
// requester who is not root, a file whose header (modification time, size) is not that of a
// version it was judged by (JudgedContents) is never received nor placed:
// "Refused <manifest path> to user <uid>: Zarn servers sent a version other than the one asked
// for", and the attempt ends with RESULT_RESTORE_REFUSED.
// Runs on the calling (worker) thread, with a helper thread of its own that deciphers and writes
// each 256 KiB batch while the next one is received; stop requests are seen at every receive
// wait and between files.
#pragma once

#include <openssl/blowfish.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "brivane/restore_failures.h"
#include "core/restore_item.h"
#include "platform/user_identity.h"

namespace zarn {

class MessageQueue;
class ServerConnection;

// What the attempts of one request share while they run side by side on their connections: the
// count of its failed files, the pause of a slice that has run its time, and the placing of
// files, one at a time, so that two files of the request bound for one name never race for it
// (the later replaces the earlier when it may overwrite, else takes the next free name).
struct RestoreShared {
  explicit RestoreShared(size_t failures_counted = 0) : failures(failures_counted) {}
  RestoreFailures failures;
  std::atomic<bool> pause{false};
  std::mutex placing;
};

// Bytes a restore receives at once; file contents stream through it.
inline constexpr size_t kRestoreBufferSize = 8192;
// What a reply header holds beside its path: "|", the time, "\n", the size and "\n", each number
// at most 18 digits.
inline constexpr size_t kRestoreHeaderNumbers = 39;

// The longest reply header an attempt for items takes: the longest path it asks for and the two
// numbers. A header names a path that was asked for, so a longer one is malformed; the receive
// buffer grows to this (never below kRestoreBufferSize) and no further, so a path as long as any
// a request carries comes back, and nothing a server sends makes the engine hold more than the
// request it holds already.
size_t RestoreReplyHeaderLimit(const RestoreItemArray& items);

// Restores the items not yet settled (neither restored nor failed for good), updating them in
// place (restored flag, restore time, modification time and size as the server announces them,
// target path when a free name was chosen). The version asked for (the item's time stamp) never
// changes, so a later attempt asks for the same version. A resumed item (an earlier run of its
// request never ended) that finds the very file it brings already at its target, or at one of
// the numbered names before the first free one (the owner a placed file gets, the same length
// and times), takes that name and is not placed twice.
//
// One file that fails does not end the others: a file that cannot be written, its folder made
// or itself placed is marked failed with that result (its bytes still read off the stream) and
// the reply goes on with the next file; files a complete reply left out are marked failed with
// RESULT_BAD_REPLY (the server has no such version). Neither is asked for again. shared, when
// given, is the request's: its failures count them (once Quiet(), a failing file's lines are
// not logged), its pause, once set, ends the attempt between two files (the stream is dropped
// and the files not yet restored stay so for a later attempt; RESULT_OK is given), and files
// are placed under its placing lock.
// status may be null; requester null: root. Results:
//   RESULT_OK                    every requested file restored, then "DONE" (or paused)
//   RESULT_CONNECT_FAILED, RESULT_CERTIFICATE_REJECTED   no stream
//   RESULT_SEND_FAILED, RESULT_RECEIVE_FAILED            the stream failed (released)
//   RESULT_BAD_REPLY             a malformed header or size (negative, not a multiple of 8, a
//                                header longer than RestoreReplyHeaderLimit), an unknown file, or
//                                "DONE" while requested files are missing (those then failed)
//   a server number              the server refused the command with an "error:N" line
//   RESULT_RESTORE_WRITE_FAILED, _MKDIR_FAILED, _SAVE_FAILED   the reply was complete, and the
//                                last file that failed could not be written, its folder made,
//                                or it could not be placed
//   RESULT_RESTORE_REFUSED       a requester who is not root was sent another version (above)
//   RESULT_CANCELLED             a stop was requested
// The kept data stream stays open only after a complete reply.
int32_t RestoreFiles(ServerConnection& connection, const std::string& user_name,
                     const std::string& password, const std::string& machine_id,
                     RestoreItemArray& items, const BF_KEY& key, MessageQueue* status,
                     const platform::UserIdentity* requester = nullptr,
                     RestoreShared* shared = nullptr);

}  // namespace zarn
