/* setupkit: what the installer calls to do what its own script cannot. Eight functions, exported
 * by name with the C calling convention; texts are zero-terminated UTF-8, results are ints and
 * nothing is kept between calls. A null text counts as an empty one. Any thread.
 *
 * Paths are in the system's Windows form ("C:\var\lib\zarn"). Waits are bounded: starting or
 * stopping a service waits up to two minutes for the state asked for, and a window's owner has
 * five seconds to handle a message. */
#ifndef ZARN_SETUPKIT_SETUPKIT_H_
#define ZARN_SETUPKIT_SETUPKIT_H_

#ifdef __cplusplus
extern "C" {
#endif

#define SETUPKIT_EXPORT __attribute__((visibility("default")))

/* start non-zero: start the service, else stop it; waits until it reports that state. 1 when
 * the service is in the state asked for on return (also when it already was), else 0. */
SETUPKIT_EXPORT int ServiceStartStop(const char* service_name, int start);
/* 1 when the service's start type is disabled, and on any failure (not registered); else 0. */
SETUPKIT_EXPORT int IsServiceDisabled(const char* service_name);
/* 1 when the service was not disabled or now starts on demand; else 0 (not registered). */
SETUPKIT_EXPORT int DemandStartDisabledService(const char* service_name);
/* 1 on a workstation installation (a graphical desktop is installed), else 0. */
SETUPKIT_EXPORT int IsWindowsClient(void);
/* Schedules the folder with its whole tree for removal at the next boot. 1 when scheduled
 * (the folder need not exist), else 0. */
SETUPKIT_EXPORT int DeleteDirOnReboot(const char* folder_path);
/* 1 when a fixed volume whose file system reads as "NTFS" is mounted, else 0. */
SETUPKIT_EXPORT int NTFSVolumeExists(void);
/* Sends "close" to the top-level windows named by title (a prefix when a class is given too,
 * else the whole title) and class. 1 when at least one window took it, else 0; nothing is sent
 * when both are empty. */
SETUPKIT_EXPORT int PostCloseMessage(const char* title_prefix, const char* window_class);
/* The same with the close command: a command message with notification code 16, control id
 * 0 and the window's own handle, on which the status program ends. */
SETUPKIT_EXPORT int PostCloseCommandMessage(const char* title_prefix, const char* window_class);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_SETUPKIT_SETUPKIT_H_ */
