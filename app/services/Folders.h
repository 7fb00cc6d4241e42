#pragma once
// The program's two root folders and their start-up duties. Everything the
// program writes lives in userdata beside the executable; the probe proves it
// is writable before anything else, and the migration moves data that older
// releases kept beside the executable (or in the working directory) into it.
#include <filesystem>
#include <string>

namespace app {

// Folder of the running executable (symlinks resolved); not cached.
std::filesystem::path ExeDirectory();

// ExeDirectory() / "userdata"; not cached.
std::filesystem::path UserdataDirectory();

// Test seam: while folder is set, UserdataDirectory() gives it instead (an
// empty path puts the one beside the executable back), so a test suite keeps
// what the code under test stores there in a temporary folder of its own.
void SetUserdataDirectoryForTests(const std::filesystem::path& folder);

// "hdd" for instance numbers below 2, else "hdd" and the number (hdd2..hdd8).
std::string HardDiskFolderName(int instance);

// Makes room for a file the program owns and writes under userdata: a FIFO,
// socket or device there is removed, a folder removed or (with contents)
// moved aside, each with a log line (kept for the log file when it is not
// open yet). False, also logged, when something stays in the way.
bool MakeRoomForOwnedFile(const std::filesystem::path& path);

// Creates userdata when missing and proves it writable with a probe file of
// a fresh name (".write_probe-" and six characters), created exclusively,
// written and removed: the probe never writes into a file that exists nor
// through a link. False when the folder cannot be created or the probe
// cannot be created. Whatever not a file stands at the old fixed name
// ".write_probe" is replaced, never waited on.
bool ProbeUserdataWritable();
bool ProbeFolderWritable(const std::filesystem::path& dir);
// The same, with why: 0 when writable, else the error number (EROFS for a
// read-only file system, EACCES, ...).
int ProbeFolderWritableWhy(const std::filesystem::path& dir);
int ProbeUserdataWritableWhy();

// The same probe for a folder the game keeps data in, which also fails when
// what is written into the probe file is not kept: a full disk lets the file
// be made and then refuses its bytes (ENOSPC), at the write or at the close.
int ProbeFolderKeepsWritesWhy(const std::filesystem::path& dir);

// When path is a symbolic link to nothing (its folder on a disk that is not
// mounted, or moved), the place it points to, made absolute from the link's
// folder; empty for anything else.
std::string MissingLinkTarget(const std::filesystem::path& path);

// Moves legacy items into userdata once, then creates hdd, logs, crashes and
// cache there. Silent; every failure leaves the old data where it was.
void MoveLegacyUserData();

// The same with explicit folders (cwd empty: skip the working-directory step).
// Items beside the executable are renamed, or copied and then removed when the
// rename fails (another file system). From the working directory only items
// recognisably the program's are moved, by rename only.
void MoveLegacyUserDataFrom(const std::filesystem::path& exe_dir,
                            const std::filesystem::path& userdata,
                            const std::filesystem::path& cwd);

// Moves one item: nothing unless src exists and dst does not. A copy goes to a
// scratch name beside dst and becomes dst only when complete; src is removed
// only after that. True when src ended up at dst.
bool MoveLegacyItem(const std::filesystem::path& src, const std::filesystem::path& dst,
                    bool allow_copy);

}  // namespace app
