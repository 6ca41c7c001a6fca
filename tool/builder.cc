// builder.cc - a new index file built under a temporary name and renamed into
// place only when complete.
//
// The temporary file lies in the target's folder (so the rename stays inside
// one file system) under a name no other build uses: ".<name>.ndx-build-<pid>-<n>",
// with the engine's rollback journal beside it ("<that>-journal"). The rename
// refuses to replace an existing file (renameat2 with RENAME_NOREPLACE, or
// link + unlink where the file system lacks it). An interrupt, hang-up or
// termination removes both files before the program ends; a build killed
// outright leaves them, and the next build in that folder removes the ones
// whose process has ended and that nobody has open.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace ndxtool {

namespace {

// The files to remove on a signal, written before the handler can need them
// (the handler only unlinks them: async-signal-safe).
char g_doomed[NDX_PATH_MAX + 64];
char g_doomed_journal[NDX_PATH_MAX + 72];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int sig) {
    if (g_doomed[0] != 0) (void)unlink(g_doomed);
    if (g_doomed_journal[0] != 0) (void)unlink(g_doomed_journal);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig);  // delivered once the handler returns: the program ends by the signal
}

// Blocks the signals of kSignals while it lives, so that a file is never
// created without the handler knowing it.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals) sigaddset(&set, sig);
        (void)sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { (void)sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

std::string journal_of(const std::string& path) { return path + "-journal"; }

void guard(const std::string& path) {
    const std::string journal = journal_of(path);
    if (journal.size() + 1 > sizeof g_doomed_journal) return;
    std::memcpy(g_doomed, path.c_str(), path.size() + 1);
    std::memcpy(g_doomed_journal, journal.c_str(), journal.size() + 1);
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    for (int sig : kSignals) {
        struct sigaction old {};
        // A signal the caller's parent had ignored (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)sigaction(sig, &act, nullptr);
    }
}

void unguard() {
    g_doomed[0] = 0;
    g_doomed_journal[0] = 0;
}

std::string folder_of(const std::string& target) {
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? "" : target.substr(0, slash + 1);
}

std::string temp_name(const std::string& target, int attempt) {
    const auto slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder_of(target) + "." + base + ".ndx-build-" + std::to_string(getpid()) + "-" +
           std::to_string(attempt);
}

// The process number in a builder's name ".<name>.ndx-build-<pid>-<n>" or its
// journal's; 0 when the name is no builder's.
long builder_pid(const std::string& name) {
    static const char kMark[] = ".ndx-build-";
    if (name.size() < 2 || name[0] != '.') return 0;
    const auto at = name.rfind(kMark);
    if (at == std::string::npos || at == 0) return 0;
    std::string rest = name.substr(at + sizeof kMark - 1);
    const std::string tail = "-journal";
    if (rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0)
        rest.resize(rest.size() - tail.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return 0;
    if (rest.find_first_not_of("0123456789") != dash ||
        rest.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return 0;
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    return pid > 0 ? pid : 0;
}

bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Whether nobody has the file open: it can be claimed (and then is, until
// release). A journal is tested through its index file when that is there.
bool unused(const std::string& path, int* claim) {
    *claim = -1;
    if (ndx_claim_file(path.c_str(), claim) == NDX_OK) return true;
    return access(path.c_str(), F_OK) != 0 && errno == ENOENT;
}

}  // namespace

void remove_dead_builds(const std::string& target, const std::string& cmd) {
    const std::string folder = folder_of(target);
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (builder_pid(name) != 0 && static_cast<pid_t>(builder_pid(name)) != getpid()) names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = folder + name;
        const long pid = builder_pid(name);
        const bool journal = name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0;
        const std::string file = journal ? path.substr(0, path.size() - 8) : path;
        if (process_alive(pid)) {
            std::fprintf(stderr, "ndx %s: %s may be left by a build that did not finish (its process %ld "
                                 "runs: another program now, or a build still at work)\n",
                         cmd.c_str(), path.c_str(), pid);
            continue;
        }
        int claim = -1;
        if (!unused(file, &claim)) {
            std::fprintf(stderr, "ndx %s: %s is left by a build that did not finish (process %ld has "
                                 "ended), but it is open: left in place\n",
                         cmd.c_str(), path.c_str(), pid);
            continue;
        }
        const bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
        const int why = errno;
        if (claim >= 0) (void)ndx_release_claim(claim);
        if (removed)
            std::fprintf(stderr, "ndx %s: removed %s, left by a build that did not finish (process %ld)\n",
                         cmd.c_str(), path.c_str(), pid);
        else
            std::fprintf(stderr, "ndx %s: %s is left by a build that did not finish (process %ld); it "
                                 "cannot be removed: %s\n",
                         cmd.c_str(), path.c_str(), pid, std::strerror(why));
    }
}

int OutputFile::create(const std::string& target) {
    target_ = target;
    const SignalsHeld held;  // the file is never there without its guard
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = temp_name(target, attempt);
        fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            guard(temp_);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return errno;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) (void)close(fd_);
    if (!temp_.empty() && !done_) {
        (void)unlink(temp_.c_str());
        unguard();
    }
}

int OutputFile::commit(bool replace) {
    int e = 0;
    if (fsync(fd_) != 0) e = errno;
    if (close(fd_) != 0 && e == 0) e = errno;
    fd_ = -1;
    if (e != 0) return e;
    if (replace) {
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    } else if ((e = rename_no_replace(temp_, target_)) != 0) {
        return e;
    }
    done_ = true;
    unguard();
    const std::string folder = folder_of(target_);
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);  // the new name survives a crash
        (void)close(dir);
    }
    return 0;
}

int rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors select the fallback; another one, such as EEXIST, goes straight back to the
    // caller. link also fails with EEXIST when the name is taken, so the fallback replaces nothing
    // either.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    (void)unlink(from.c_str());
    return 0;
}

Builder::Builder(std::string target) : target_(std::move(target)) {}

Builder::~Builder() {
    if (open_) (void)ndx_close(&file_);
    if (begun_ && !committed_) {
        (void)unlink(temp_.c_str());
        (void)unlink(journal_of(temp_).c_str());
    }
    if (begun_) unguard();
}

int Builder::begin(const FileSettings& s, const Segments& segments, std::string& why) {
    std::vector<NdxIndexSpec> defs;
    for (int i = 1; i <= 15; ++i) {
        if (s.key_types[i] == 0 && segments.table[i] == nullptr) continue;
        defs.push_back({static_cast<unsigned char>(i), s.key_types[i],
                        s.key_types[i] == NDX_KEY_COMPOUND ? segments.table[i] : nullptr});
    }
    defs.push_back({0, 0, nullptr});
    int r = NDX_FILE_EXISTS;
    {
        const SignalsHeld held;  // the file is never there without its guard
        for (int attempt = 0; attempt < 100 && r == NDX_FILE_EXISTS; ++attempt) {
            temp_ = temp_name(target_, attempt);
            r = ndx_create(&file_, temp_.c_str(), 'E', s.byte_order, defs.data());
        }
        if (r == NDX_OK) {
            begun_ = open_ = true;
            guard(temp_);
        }
    }
    if (r != NDX_OK) {
        errno_ = ndx_system_error(&file_);
        why = "cannot create " + temp_;
        return r;
    }
    r = ndx_set_write_mode(&file_, NDX_WRITE_LAZY);
    // Definitions stop at index 15; the header's types of 16..19 go in by
    // their own call.
    for (int i = 16; r == NDX_OK && i < NDX_MAX_INDEX; ++i) {
        if (s.key_types[i] != 0 && (r = ndx_set_key_type(&file_, i, s.key_types[i])) != NDX_OK)
            why = "cannot give index " + std::to_string(i) + " key type " + std::to_string(s.key_types[i]);
    }
    for (int i = 1; r == NDX_OK && i <= NDX_MAX_INDEX; ++i) {
        const int tree = s.index_tree[i - 1];
        if (tree != 0) {
            r = ndx_assign_tree(&file_, i, tree);
            if (r != NDX_OK) why = "cannot give index " + std::to_string(i) + " tree " + std::to_string(tree);
        }
    }
    if (r == NDX_OK && (r = ndx_set_serial(&file_, s.serial)) != NDX_OK) why = "cannot set the serial";
    if (r == NDX_OK && (r = ndx_set_user_value(&file_, s.user_value)) != NDX_OK)
        why = "cannot set the user value";
    if (r == NDX_OK &&
        (r = ndx_write_user_area(&file_, s.user_area.data(), static_cast<int>(s.user_area.size()))) != NDX_OK)
        why = "cannot write the user area";
    if (r != NDX_OK) errno_ = ndx_system_error(&file_);
    return r;
}

int Builder::add(int index, const unsigned char* key, std::int32_t locator, const unsigned char* data,
                 int length) {
    const int r = ndx_add(&file_, index, key, locator, data, length);
    if (r != NDX_OK) errno_ = ndx_system_error(&file_);
    return r;
}

bool write_failure(int status) {
    return status == NDX_IO_ERROR || status == NDX_DISK_FULL || status == NDX_SEEK_ERROR ||
           status == NDX_READ_ERROR || status == NDX_NO_MEMORY;
}

int Builder::close_only(std::string& why) {
    if (!open_) return NDX_OK;
    const int r = ndx_close(&file_);
    if (r != NDX_OK) {
        errno_ = ndx_system_error(&file_);
        why = "cannot write " + target_;
        return r;
    }
    open_ = false;
    return NDX_OK;
}

int Builder::commit(std::string& why) {
    int r = close_only(why);
    if (r != NDX_OK) return r;
    const int e = rename_no_replace(temp_, target_);
    if (e != 0) {
        why = "cannot give the new file the name " + target_;
        errno_ = e;
        return e == EEXIST ? NDX_FILE_EXISTS : NDX_NOT_FOUND;
    }
    committed_ = true;
    return NDX_OK;
}

}  // namespace ndxtool
