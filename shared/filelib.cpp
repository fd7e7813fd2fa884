/*
 * Gives the tools path and string editing in caller-sized buffers, file access that ends the run
 * on failure, output files put in place by rename, and zeroed heap blocks. Input goes through
 * OpenReadFile, which SafeOpenRead and LoadFile build on. A ReplacementFile is filled first and
 * committed last. Until then its temporary name stands in a list, guarded by a mutex, that an exit
 * handler empties.
 */
#include "filelib.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "messages.h"

static bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Index of the last separator, or -1.
static ptrdiff_t LastSeparator(const char* path, size_t length)
{
    // i runs one ahead of the index tested, so the unsigned counter stops at zero instead of
    // wrapping, and an empty path gives -1.
    for (size_t i = length; i > 0; --i)
        if (IsSeparator(path[i - 1]))
            return static_cast<ptrdiff_t>(i - 1);
    return -1;
}

// Index of the extension's '.', or -1 when the last component has none.
static ptrdiff_t ExtensionDot(const char* path)
{
    size_t length = strlen(path);
    ptrdiff_t sep = LastSeparator(path, length);
    for (size_t i = length; i > 0; --i) {
        ptrdiff_t at = static_cast<ptrdiff_t>(i - 1);
        // A dot in a folder name is no extension: for "a.b/c" the scan stops at the separator,
        // index 3, and the result is -1.
        if (at <= sep)
            break;
        if (path[at] == '.')
            return at;
    }
    return -1;
}

char* FlipSlashes(char* path)
{
    for (char* p = path; *p; ++p)
        if (*p == '\\')
            *p = '/';
    return path;
}

void StripExtension(char* path)
{
    ptrdiff_t dot = ExtensionDot(path);
    if (dot >= 0)
        path[dot] = '\0';
}

// Appends in place, so path needs room for the extension, which is added as given and must bring
// its own dot.
void DefaultExtension(char* path, const char* extension)
{
    if (ExtensionDot(path) >= 0)
        return;
    strcat(path, extension);
}

// Keeps the separator: "a/b" gives "a/", "a/b/" also gives "a/", and "b" gives an empty text.
void ExtractFilePath(const char* path, char* dest)
{
    size_t length = strlen(path);
    // A trailing separator belongs to the last component: take the
    // directory that holds it.
    size_t search = length;
    if (search > 0 && IsSeparator(path[search - 1]))
        --search;
    ptrdiff_t sep = LastSeparator(path, search);
    size_t keep = sep < 0 ? 0 : static_cast<size_t>(sep) + 1;
    // memmove allows dest to be the same buffer as path.
    memmove(dest, path, keep);
    dest[keep] = '\0';
}

// The counterpart of ExtractFilePath, split at the same place: "a/b/" gives "b/", with its
// trailing separator kept.
void ExtractFile(const char* path, char* dest)
{
    size_t length = strlen(path);
    size_t search = length;
    if (search > 0 && IsSeparator(path[search - 1]))
        --search;
    ptrdiff_t sep = LastSeparator(path, search);
    size_t from = sep < 0 ? 0 : static_cast<size_t>(sep) + 1;
    memmove(dest, path + from, length - from);
    dest[length - from] = '\0';
}

std::string ExtractFilePath(const char* path)
{
    // Neither part is longer than path, so its length plus a terminator is enough; the resize then
    // drops the unused tail.
    std::string dest(strlen(path) + 1, '\0');
    ExtractFilePath(path, dest.data());
    dest.resize(strlen(dest.c_str()));
    return dest;
}

std::string ExtractFile(const char* path)
{
    std::string dest(strlen(path) + 1, '\0');
    ExtractFile(path, dest.data());
    dest.resize(strlen(dest.c_str()));
    return dest;
}

char* strupr(char* string)
{
    // The cast matters for bytes above 127: toupper is undefined for negative values other than
    // EOF.
    for (char* p = string; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return string;
}

char* strlwr(char* string)
{
    for (char* p = string; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return string;
}

const char* stristr(const char* string, const char* substring)
{
    // Lowering works byte by byte and keeps the length, so an offset found in the copy also holds
    // in the original string.
    std::string text(string), pattern(substring);
    strlwr(text.data());
    strlwr(pattern.data());
    size_t at = text.find(pattern);
    if (at == std::string::npos)
        return nullptr;
    return string + at;
}

void safe_snprintf(char* dest, size_t count, const char* args, ...)
{
    if (count == 0)
        return;
    va_list ap;
    va_start(ap, args);
    vsnprintf(dest, count, args, ap);
    va_end(ap);
    dest[count - 1] = '\0';
}

// Cuts src to count - 1 characters and, unlike strncpy, terminates the result and does not pad the
// rest with zeros.
void safe_strncpy(char* dest, const char* src, size_t count)
{
    safe_snprintf(dest, count, "%s", src);
}

void safe_strncat(char* dest, const char* src, size_t count)
{
    if (count == 0) {
        Warning("safe_strncat passed empty count");
        return;
    }
    size_t used = strnlen(dest, count);
    if (used >= count) {
        // Not terminated within its size: terminate it where it ends.
        dest[count - 1] = '\0';
        return;
    }
    // count is the size of the whole buffer, not of the addition: with count 8 and "abcde" in
    // dest, room is 2 and the terminator lands at index 7 at the latest.
    size_t room = count - 1 - used;
    size_t add = strnlen(src, room);
    memcpy(dest + used, src, add);
    dest[used + add] = '\0';
}

bool TerminatedString(const char* buffer, int size)
{
    // Tested before the cast, which would turn a negative size into a huge one.
    if (size <= 0)
        return false;
    return memchr(buffer, '\0', static_cast<size_t>(size)) != nullptr;
}

FILE* OpenReadFile(const char* filename, const char* mode)
{
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checks the opened descriptor, not the name, so the file tested is the one that will be read
    // even if the name changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    // Reads of a regular file never wait anyway; blocking mode again for
    // the stream.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool NotRegularFile(const char* filename)
{
    struct stat st;
    return stat(filename, &st) == 0 && !S_ISREG(st.st_mode);
}

// err arrives by value, so the stat call made here cannot disturb it.
const char* OpenFailureText(const char* filename, int err)
{
    if (NotRegularFile(filename))
        return "not a regular file";
    return strerror(err);
}

FILE* SafeOpenRead(const char* filename)
{
    FILE* f = OpenReadFile(filename, "rb");
    if (!f)
        Error("Error opening %s: %s", filename, OpenFailureText(filename, errno));
    return f;
}

FILE* SafeOpenWrite(const char* filename)
{
    FILE* f = fopen(filename, "wb");
    if (!f)
        Error("Error opening %s: %s", filename, strerror(errno));
    return f;
}

// A file that ends early fails just like a read error, since fewer than count bytes arrive.
void SafeRead(FILE* f, void* buffer, int count)
{
    if (count < 0 || fread(buffer, 1, static_cast<size_t>(count), f) != static_cast<size_t>(count))
        Error("File read failure");
}

void SafeWrite(FILE* f, const void* buffer, int count)
{
    if (count < 0 || fwrite(buffer, 1, static_cast<size_t>(count), f) != static_cast<size_t>(count))
        Error("File write failure");
}

// Puts the read position back, so it can be called in the middle of reading.
int q_filelength(FILE* f)
{
    long pos = ftell(f);
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    fseek(f, pos, SEEK_SET);
    return static_cast<int>(end);
}

// True means that the path can be opened for reading: a directory counts, a file without read
// permission does not.
bool q_exists(const char* filename)
{
    // Opened without waiting, so a FIFO is found without blocking; reading
    // it is refused by OpenReadFile.
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int LoadFile(const char* filename, char** bufferptr)
{
    FILE* f = SafeOpenRead(filename);
    // Stays -1 if the seek fails, so that case ends in the same refusal as an unsupported size.
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        end = ftell(f);
    // Only regular files of a size that fits the int result can be loaded.
    if (end < 0 || end >= 0x7fffffffL || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        Error("Error opening %s: %s", filename, "not a regular file of a supported size");
    }
    size_t length = static_cast<size_t>(end);
    // The extra zeroed byte is the terminator, and it also keeps the request for an empty file
    // above zero bytes.
    char* buffer = static_cast<char*>(AllocBlock(length + 1));
    if (!buffer) {
        fclose(f);
        kzassume(false, assume_NoMemory);
    }
    size_t got = fread(buffer, 1, length, f);
    fclose(f);
    if (got != length) {
        // Freed before Error, which throws on a deferred thread and would leave the block without
        // an owner.
        free(buffer);
        Error("File read failure");
    }
    *bufferptr = buffer;
    return static_cast<int>(length);
}

// ---------------------------------------------------------------------------
// Replacement files

namespace {

// Temporary files of writers still open; removed at exit, so a run that
// ends through Error on any path leaves none behind.
std::mutex s_tempmutex;
// Allocated on first use and not deleted, so no static destructor can take it away before the exit
// handler runs.
std::vector<std::string>* s_temps = nullptr;

void RemoveTemporaries()
{
    std::lock_guard<std::mutex> lock(s_tempmutex);
    if (!s_temps)
        return;
    for (const std::string& t : *s_temps)
        unlink(t.c_str());
    s_temps->clear();
}

// Adds temp to the list, or removes it when add is false. The exit handler is registered together
// with the list's creation, under the lock, so this happens once.
void NoteTemporary(const std::string& temp, bool add)
{
    std::lock_guard<std::mutex> lock(s_tempmutex);
    if (!s_temps) {
        s_temps = new std::vector<std::string>;
        atexit(RemoveTemporaries);
    }
    if (add) {
        s_temps->push_back(temp);
        return;
    }
    for (size_t i = 0; i < s_temps->size(); ++i) {
        if ((*s_temps)[i] == temp) {
            s_temps->erase(s_temps->begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

// The folder part of a path, its last '/' included; "" without one.
std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links from path to the file they lead to (which need
// not exist yet). False with errno set when a link cannot be read or the
// chain is too long.
bool FollowLinks(const std::string& path, std::string& resolved)
{
    resolved = path;
    // The hop limit ends circular chains: a link to itself is followed 40 times and then gives
    // ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(resolved.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        // Some file systems report size 0 for a link, hence the fallback of 255. The one spare
        // byte reveals a text longer than expected, because readlink then fills the whole buffer.
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(resolved.c_str(), text.data(), text.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) >= text.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string link(text.data(), static_cast<size_t>(n));
        // A relative link counts from the folder that holds it: "out/a" linking to "b" leads to
        // "out/b", while "/x/b" replaces the whole path.
        resolved = !link.empty() && link[0] == '/' ? link : FolderOf(resolved) + link;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

ReplacementFile::ReplacementFile(const char* target)
{
    if (!FollowLinks(target, m_target))
        Error("Error opening %s: %s", target, strerror(errno));
    // A replaced file keeps its permission bits; a new one gets those of
    // any new file (0666 less the process's mask).
    struct stat old;
    bool replacing = stat(m_target.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        Error("Error opening %s: %s", target, strerror(EISDIR));
    static unsigned counter = 0;
    int fd = -1;
    // Only a name already taken is worth another try; any other error leaves the loop with its
    // errno intact for the message.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(getpid()), counter++);
        // Staying in the target's folder keeps the later rename within one file system, which
        // rename requires.
        m_temp = m_target + suffix;
        fd = open(m_temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        Error("Error opening %s: %s", target, strerror(errno));
    // Noted only once the file was created here, so cleanup does not remove a file that already
    // had that name.
    NoteTemporary(m_temp, true);
    // The mode given to open is reduced by the process's mask; fchmod is not. 07777 drops the file
    // type bits.
    if (replacing && fchmod(fd, old.st_mode & 07777) != 0) {
        int err = errno;
        close(fd);
        // Needed here because the destructor does not run for an object whose constructor throws.
        Discard();
        Error("Error opening %s: %s", target, strerror(err));
    }
    m_file = fdopen(fd, "wb");
    if (!m_file) {
        int err = errno;
        close(fd);
        Discard();
        Error("Error opening %s: %s", target, strerror(err));
    }
}

// After Commit the stream is null and the temporary name empty, so nothing is left to do.
ReplacementFile::~ReplacementFile()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    Discard();
}

void ReplacementFile::Discard()
{
    // An empty name means that no temporary is left, which makes repeated calls harmless.
    if (m_temp.empty())
        return;
    unlink(m_temp.c_str());
    NoteTemporary(m_temp, false);
    m_temp.clear();
}

void ReplacementFile::Write(const void* data, size_t n)
{
    if (n && fwrite(data, 1, n, m_file) != n)
        Fail();
}

void ReplacementFile::Fail()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    Discard();
    Error("File write failure");
}

void ReplacementFile::Commit()
{
    FILE* f = m_file;
    // Cleared first because fclose gives up the stream even when it fails, and the destructor must
    // not close it again.
    m_file = nullptr;
    // Closing flushes buffered data, so a full disk may show only here. Checking it before the
    // rename keeps the old file in place.
    if (fclose(f) != 0) {
        Discard();
        Error("File write failure");
    }
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
        int err = errno;
        Discard();
        Error("Error opening %s: %s", m_target.c_str(), strerror(err));
    }
    // The name no longer belongs to this writer, so the exit handler must not unlink it.
    NoteTemporary(m_temp, false);
    m_temp.clear();
}

void* AllocBlock(size_t size)
{
    // A request for nothing still gets a one-byte block, so null means only that allocation
    // failed.
    if (size == 0) {
        Warning("Attempting to allocate 0 bytes");
        return calloc(1, 1);
    }
    return calloc(1, size);
}

void FreeBlock(void* pointer)
{
    if (!pointer) {
        Warning("Freeing a null pointer");
        return;
    }
    free(pointer);
}

void* Alloc(size_t size)
{
    return AllocBlock(size);
}

void Free(void* pointer)
{
    FreeBlock(pointer);
}

static struct timeval Now()
{
    struct timeval tp;
    gettimeofday(&tp, nullptr);
    return tp;
}

double I_FloatTime()
{
    // The first call fixes the base second (thread-safe static init), so
    // it returns only the fraction of its own second.
    static const struct timeval base = Now();
    struct timeval tp = Now();
    // Only whole seconds of the base are subtracted: a first call at 100.9 returns 0.9 and one at
    // 102.25 returns 2.25. The difference between two calls is the true interval.
    return static_cast<double>(tp.tv_sec - base.tv_sec) + tp.tv_usec / 1000000.0;
}
