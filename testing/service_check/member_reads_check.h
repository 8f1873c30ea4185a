// The "member_reads" check of zarn_service_check: what a member of group zarn gets from the
// engine is only what it could read itself.
//
// Two members (--member, --other-member) and root keep files in the backed-up sample folder.
// While three backups run, the first member exchanges a folder of its own with a link to a
// root-only folder holding files of the same names, as fast as it can: nothing of the root-only
// folder is read or sent, and the member's own files are. Then the members ask for restores, one
// request per case of the rule: their own files (one deleted) in place and to another folder,
// another's file they could read, another's private file below a closed folder (deleted),
// root-only files (there and deleted), both versions of a file made public later, a file below
// a folder closed to the members' group only, a file whose ACL denies the member, a version
// without a row (as a release without the record leaves one), the version sent by the server in
// place of the one asked for, and versions backed up before the engine kept its record (the
// record removed, as after an upgrade): the member's own (in its 0755 and 0700 folders, in its
// subfolder of a shared folder; in the shared folder itself and deleted, refused), and names
// the member took over since from root and from another member. Each is given or refused as
// the record says, and told why; given files come back whole with the modes they were backed
// up with, and root still gets every version refused to the members.
#pragma once

#include "service_check_support.h"

namespace zarn::service_check {

// The member's own steps, this program run as the member:
//   member-reads swap FOLDER LINK   exchanges the two names until its input closes ("ready"
//                                   once it runs), leaving FOLDER a folder again
//   member-reads ask TARGET (PATH TIME SIZE)...   asks the engine on the restore pipe for those
//                                   versions (TARGET a folder, Windows form, or "-": in place);
//                                   prints the request's id; exit 1 when refused, printing
//                                   "refused" or "unrecorded" (the engine's two answers)
inline constexpr char kMemberReadsPart[] = "member-reads";
int MemberReadsPart(int argc, char** argv);

int CheckMemberReads(const Options& o);

}  // namespace zarn::service_check
