// Processes, timed waits, time and date texts, the X display setting, the
// host's network address, the debug file and the start-up banner.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_files.h"

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

// Status of nRunProgram when the child's standard output passed the limit
// given for it: the child was stopped and reaped, and the output file holds
// at most the limit's bytes of a partial result (its removal is left to the
// caller, which made the name).
const int kRunProgramOverLimit = -2;

// Status of nRunProgram when, with a limit, the output file's file system
// had no space left for the output (the write or the close of the file
// failed with ENOSPC): the child was stopped and reaped, and the file
// holds what fitted (its removal is left to the caller).
const int kRunProgramNoSpace = -3;

// Runs a host program as a child process and waits for it. This is the one
// way the library starts host programs (decompressors, the process list, the
// host-name lookup): never through a command interpreter, and always through
// pomrixsys_spawn.h, as the library's own helper programs are started, so
// that the program is no child of the caller's: the caller's wait loops,
// SIGCHLD handler and children are as if nothing ran.
//
//   asArgv        the argument vector; asArgv[0] is the program, looked up
//                 in the absolute folders of PATH when it holds no "/". Every element reaches the
//                 program as exactly one argument, blanks, ";", quotes and
//                 a leading "-" included. (Callers that pass a file name
//                 where an option could stand put "--" before it, or make
//                 the name begin with "/" or "./".)
//   pcStdoutFile  when not null, the child's standard output goes to this
//                 file. The file is opened for writing by the caller's
//                 process before the child starts: truncated when it
//                 exists, created with mode 0600 when it does not, and a
//                 symbolic link in its last component is refused.
//   bStderrToo    when true and pcStdoutFile is given, standard error goes
//                 to the same file.
//   pcStdinFile   when not null, the child's standard input is read from
//                 this file (opened read-only).
//   llMaxStdoutBytes
//                 when 0 or more and an output is given (pcStdoutFile or
//                 nStdoutFd), the most bytes
//                 of output the file takes (standard error included when
//                 bStderrToo is set). The child then writes into a pipe that
//                 this process copies to the file, counting; an output of
//                 exactly the limit is complete, and the first byte past it
//                 stops the child with SIGKILL (the child only, not
//                 processes it started), which is waited for, and the result
//                 is kRunProgramOverLimit. The copy ends when the child has
//                 ended and the pipe is empty, so a process the child left
//                 running with the pipe open does not hold the call up.
//                 Negative (the default): no limit, the child writes the
//                 file itself.
//   nStdinFd      when pcStdinFile is null and this is 0 or more, the
//                 child's standard input is this descriptor of the caller's
//                 (which the call leaves open, where the child's reads have
//                 left it): an input the caller opened once, such as a FIFO,
//                 which a second open would lose bytes of or wait on.
//   nStdoutFd     when pcStdoutFile is null and this is 0 or more, the
//                 child's standard output goes to this descriptor of the
//                 caller's, from where it stands (the call leaves it open):
//                 a file the caller made and holds, such as one with no
//                 name.
//
//   psWhy         when not null and the result is -1: why, as a phrase
//                 that names the program and gives the system's reason
//                 ("zcat could not be started: Resource temporarily
//                 unavailable"); emptied otherwise.
//
// The child has the caller's standard descriptors that it is not given
// (one the caller has closed is /dev/null for it) and no other descriptor
// of the caller's; the descriptors the call keeps meanwhile are at 3 or
// above.  Its signals and its PATH are as pomrixsys_spawn.h gives them
// (SIGHUP, SIGINT and SIGQUIT ignored where the caller ignores them; PATH
// the absolute folders the program was looked for in).  Its start, until
// its exec, has kRunProgramStartSeconds; the child runs as long as it
// runs.
//
// Returns the child's exit status (0 to 255) when it ended normally, 128 plus
// the signal number when a signal ended it, kRunProgramOverLimit as above,
// kRunProgramNoSpace when the output's file system is full, and -1 when it
// could not be run at all (empty argument vector, a file that cannot be
// opened, the program not found or not executable, no process available,
// its start past its deadline), when its end could not be had (its keeper
// was killed from outside, or the caller's own wait took the status of a
// child started plainly), or, with a limit, when the output could not be
// written to the file for another reason (the child is then stopped and
// waited for as well).
//
// The child's status is had whatever the caller's SIGCHLD disposition (its
// end raises no SIGCHLD, and an ignored SIGCHLD or SA_NOCLDWAIT does not
// take it away), and the caller's dispositions are left as they are. The
// calling process's own standard streams and working directory are left
// as they were.
//
// The memory the call needs is allocated before it opens a file or starts
// the child: when there is none (std::bad_alloc), nothing has been opened
// or started.
int nRunProgram(const std::vector<std::string>& asArgv,
                const char* pcStdoutFile = nullptr,
                bool bStderrToo = false,
                const char* pcStdinFile = nullptr,
                long long llMaxStdoutBytes = -1,
                int nStdinFd = -1,
                int nStdoutFd = -1,
                std::string* psWhy = nullptr);

// The time nRunProgram gives a program's start, from the call to its exec:
// generous for a program found on a slow or remote file system on a busy
// machine (a start takes milliseconds), yet a bound, so that a start that
// cannot end (a keeper that never answers) stops a batch for half a
// minute at worst, not for good.
const int kRunProgramStartSeconds = 30;

// Sends nSignal to the process lPID and to all its descendants (children,
// grandchildren, ...). The process table is taken before any signal is
// sent, so descendants are reached even when a parent ends at once.
// Returns the result of sending the signal to lPID itself: 0, or -1 on
// failure. A process id of 1 or less is refused with -1 (nothing is sent).
int nKillProcess(LONG lPID, int nSignal);

// Sleeps nMillSecond / 1000 whole seconds (less than 1000 ms does not
// wait); returns 0.
int nWait(int nMillSecond);

// Seconds since the epoch, with the milliseconds as the fraction.
double dGetTimeOfDay();

// Runs a command line through the system's command interpreter and returns
// its exit status (-1 when it could not be run or did not end normally).
// pnPID is not used. Only for command lines the program itself composes:
// nothing in the library passes names from outside through it.
int nDoSystemCommand(const Cstring& rsCommand, int* pnPID = nullptr);

// Starts a command line through the command interpreter with a pipe to its
// standard input and stores the writing end in *ppSubprocessStdIn (the
// caller ends it with pclose). Returns 0, or -1 after
// "ERROR in nDoSystemCommand popen failed!\n" on standard output. pnPID is
// not used.
int nDoSystemCommand(const Cstring& rsCommand, FILE** ppSubprocessStdIn, int* pnPID);

// ---------------------------------------------------------------------------
// Time and date as header texts
// ---------------------------------------------------------------------------

// Local time as hh:mm:ss; "??:??:??" when the time cannot be had.
Cstring sGetTime();

// Local date as dd-Mmm-yyyy with the day padded by a blank (" 5-Mar-2026")
// and the English month; question marks in the same shape when the time cannot be had.
Cstring sGetDate();

// ---------------------------------------------------------------------------
// X display and network address
// ---------------------------------------------------------------------------

// Completes the X settings: sets "XKEYSYMDB" to /usr/share/X11/XKeysymDB
// when it is unset and only that copy exists, and replaces a host name in
// "DISPLAY" by its address as the host-name lookup program ("host") gives it.
void vModifyDISPLAY();

struct ifreq;

// The first IPv4 address of an interface that is up and is neither loopback
// nor point-to-point: as text in *psIPAddress and as four numbers in
// a4nIPField[0..3]. The text is "128.0.0.1" when no address is found.
// Returns 0 on success, -1 when no interface gives an address, -2 when the
// interface list cannot be had (with a message on standard output).
int nPOMRIXGetIPAddress(Cstring* psIPAddress, int* a4nIPField);

// The next entry of an interface list (the pointer advanced by one entry).
ifreq* POMRIX_next_ifreq(ifreq* req);

// ---------------------------------------------------------------------------
// Debug file
// ---------------------------------------------------------------------------
// Debug output is enabled when no debug variable name is set, or when the
// named environment variable holds a number (any number, 0 included).

// Sets the path of the debug file.
void set_debug_file_path(const Cstring& sPath);

// Sets the name of the environment variable that enables debug output
// (empty: always enabled).
void set_debug_env_var_name(const Cstring& sVar);

// When enabled, no debug file is open and the path is set: moves an existing
// file of that path aside to a versioned name and opens the path for writing.
void create_debug_file();

// When enabled and the debug file is open: writes the text and a newline and
// flushes the file.
void print_debug_string(const Cstring& s);
void print_debug_string(const char* pc);

// When enabled and the debug file is open: closes it.
void close_debug_file();

// When enabled and the debug file is open: closes it and deletes the file
// of the debug path.
void delete_debug_file();

// ---------------------------------------------------------------------------
// Banner
// ---------------------------------------------------------------------------

// Writes the start-up banner of the host programs on standard output: a
// newline, the module name with the maker's notice, the version line, the
// acknowledgements line and a blank line.
void vPrintCopyrightInfo();
