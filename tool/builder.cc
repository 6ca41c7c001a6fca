// builder.cc - a new index file built under a temporary name and renamed into
// place only when complete.
//
// The temporary file lies in the target's folder (so the rename stays inside
// one file system) under a name no other build uses: ".<name>.ndx-build-<pid>-<n>".
// The rename refuses to replace an existing file (renameat2 with
// RENAME_NOREPLACE, or link + unlink where the file system lacks it). An
// interrupt or termination removes the temporary file before the program ends.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace ndxtool {

namespace {

char g_doomed[NDX_PATH_MAX + 64];  // the temporary file to remove on a signal

extern "C" void on_signal(int sig) {
    if (g_doomed[0] != 0) (void)unlink(g_doomed);
    signal(sig, SIG_DFL);
    raise(sig);
}

void guard(const std::string& path) {
    if (path.size() + 1 > sizeof g_doomed) return;
    std::memcpy(g_doomed, path.c_str(), path.size() + 1);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
}

void unguard() {
    g_doomed[0] = 0;
}

std::string temp_name(const std::string& target, int attempt) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".ndx-build-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

}  // namespace

int rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    (void)unlink(from.c_str());
    return 0;
}

Builder::Builder(std::string target) : target_(std::move(target)) {}

Builder::~Builder() {
    if (open_) (void)ndx_close(&file_);
    if (begun_ && !committed_) (void)unlink(temp_.c_str());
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
    for (int attempt = 0; attempt < 100 && r == NDX_FILE_EXISTS; ++attempt) {
        temp_ = temp_name(target_, attempt);
        r = ndx_create(&file_, temp_.c_str(), 'E', s.byte_order, defs.data());
    }
    if (r != NDX_OK) {
        errno_ = ndx_system_error(&file_);
        why = "cannot create " + temp_;
        return r;
    }
    begun_ = open_ = true;
    guard(temp_);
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
