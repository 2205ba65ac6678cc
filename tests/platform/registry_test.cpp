// The registry store on disk: key names, value types, access modes, and writers in several
// processes at once.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/registry_values.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::string_literals;

// Exercises the registry calls against a store on disk under the directories that env_ supplies.
// Keys are directories, subkeys are directories nested in them, and a key's values sit in a text
// file called values inside it. The tests set up state through the API and then look at the same
// store from outside: Dir maps a slash-separated path to its place on disk, and Mode reads the
// permission bits found there. The last tests fork children that work on the same store at once,
// to show that writes are neither lost nor seen half done.
class RegistryTest : public ::testing::Test {
  protected:
    std::string Dir(const std::string& relative) const { return env_.Registry() + "/" + relative; }
    // Masking with 07777 drops the file type but keeps setuid, setgid and sticky, so a match with
    // 0755 also shows that none of those three is set. A failed stat is recorded as a failure
    // without ending the test.
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    testsupport::TempEnvironment env_;
};

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheFirstSpelling) {
    ASSERT_EQ(RegSetDword("SOFTWARE\\Quorvane", "Port", 1), ERROR_SUCCESS);
    // This reaches the existing SOFTWARE\Quorvane under another spelling and adds Socks5 below it.
    // The next call finds Port as PORT and replaces its 1 with 3.
    ASSERT_EQ(RegSetDword("software\\QUORVANE\\Socks5", "x", 2), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword("Software\\quorvane", "PORT", 3), ERROR_SUCCESS);

    EXPECT_TRUE(std::filesystem::is_directory(Dir("SOFTWARE/Quorvane/Socks5")));
    // This check needs a case-sensitive file system; on another kind, SOFTWARE itself would answer
    // to the lower case name.
    EXPECT_FALSE(std::filesystem::exists(Dir("software")));
    // Leading, doubled and trailing backslashes add no empty key names, so this path is the same
    // key as SOFTWARE\Quorvane.
    EXPECT_EQ(RegGetDword("\\software\\\\quorvane\\", "port"), 3u);
    EXPECT_EQ(ParseRegValues(testsupport::ReadFile(Dir("SOFTWARE/Quorvane/values")))[0].name,
              "Port");

    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", &key), ERROR_SUCCESS);
    std::string name;
    // Enumeration covers direct children only: Quorvane is item 0, and Socks5 one level further
    // down does not become item 1.
    EXPECT_EQ(RegEnumKeyEx(key, 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, "Quorvane");
    EXPECT_EQ(RegEnumKeyEx(key, 1, &name), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ValuesOfEveryTypeComeBackAsSet) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "A\\B", &key), ERROR_SUCCESS);
    DWORD port = 1080;
    // The s suffix keeps the NUL bytes, which a plain character pointer would stop at. multi is 9
    // bytes: two strings of three, a NUL after each, and one more NUL that ends the list.
    const std::string sz = "C:\\dir \"q\"\0"s, multi = "one\0two\0\0"s, bin = "\x00\xff\x10"s;
    ASSERT_EQ(RegSetValueEx(key, "Port", REG_DWORD, &port, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "Path", REG_SZ, sz.data(), sz.size()), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "List", REG_MULTI_SZ, multi.data(), multi.size()), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "Blob", REG_BINARY, bin.data(), bin.size()), ERROR_SUCCESS);
    // A string set without its NUL is stored with one, as every reader expects.
    ASSERT_EQ(RegSetValueEx(key, "Bare", REG_SZ, "abc", 3), ERROR_SUCCESS);

    struct Expect {
        const char* name;
        DWORD type;
        std::string data;
    };
    // 1080 is 0x438, so a little-endian machine holds it as the bytes 38 04 00 00. The explicit
    // length of 4 keeps the two zero bytes.
    for (const Expect& e : {Expect{"Port", REG_DWORD, std::string("\x38\x04\0\0", 4)},
                            Expect{"Path", REG_SZ, sz}, Expect{"List", REG_MULTI_SZ, multi},
                            Expect{"Blob", REG_BINARY, bin}, Expect{"Bare", REG_SZ, "abc\0"s}}) {
        SCOPED_TRACE(e.name);
        DWORD type = 0, size = 0;
        // A null data pointer asks for the type and size alone, which is how a caller learns how
        // large a buffer to bring.
        ASSERT_EQ(RegQueryValueEx(key, e.name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, e.type);
        ASSERT_EQ(size, e.data.size());
        // A buffer one byte short must be refused and the full size still reported, so that the
        // caller can grow it and retry. For Port, 3 goes in and 4 comes back.
        std::string small(size - 1, '\0');
        DWORD smallSize = size - 1;
        EXPECT_EQ(RegQueryValueEx(key, e.name, &type, small.data(), &smallSize), ERROR_MORE_DATA);
        EXPECT_EQ(smallSize, size);
        std::string data(size, '\0');
        ASSERT_EQ(RegQueryValueEx(key, e.name, &type, data.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(data, e.data);
    }
    RegCloseKey(key);

    // The typed getters take off the terminating NULs that the raw query returned. They answer
    // nullopt alike for a wrong type, a missing value and a missing key, so a caller cannot tell
    // these apart.
    EXPECT_EQ(RegGetString("a\\b", "path"), "C:\\dir \"q\"");
    EXPECT_EQ(RegGetMultiString("a\\b", "list"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(RegGetDword("a\\b", "Path"), std::nullopt) << "wrong type";
    EXPECT_EQ(RegGetString("a\\b", "missing"), std::nullopt);
    EXPECT_EQ(RegGetDword("no\\such", "Port"), std::nullopt);
}

TEST_F(RegistryTest, ReadsFilesWrittenByHand) {
    std::filesystem::create_directories(Dir("Svc"));
    // hex(7) holds UTF-16LE text: 2f,00,62,00 is "/b" and 00,00 ends it, 2d,00,78,00 is "-x", and
    // of the last two zero units one ends that string and the other the list.
    std::ofstream(Dir("Svc/values"))
        << "; written by an administrator\n"
           "\"ImagePath\"=hex(7):2f,00,62,00,00,00,2d,00,78,00,00,00,00,00\n"
           "\"Start\"=dword:00000002\n";
    EXPECT_EQ(RegGetMultiString("SVC", "imagepath"), (std::vector<std::string>{"/b", "-x"}));
    EXPECT_EQ(RegGetDword("svc", "Start"), 2u);
}

TEST_F(RegistryTest, RefusesBadNamesHandlesAndData) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Missing", &key), ERROR_FILE_NOT_FOUND);
    // Each of these would leave the key's own place on disk or clash with something there: ".."
    // climbs out, a leading dot is the form of names such as .lock, "values" is the name of the
    // values file, and a slash separates directories.
    for (const char* bad : {"..", "a\\..\\b", ".hidden", "a\\values", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, bad, &key), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(key, nullptr);
    }
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", &key), ERROR_SUCCESS);
    DWORD size = 4, v = 0;
    // A DWORD must be exactly 4 bytes. The refused write stores nothing, which is why the query
    // and the delete below still find no "d".
    EXPECT_EQ(RegSetValueEx(key, "d", REG_DWORD, &v, 3), ERROR_INVALID_PARAMETER);
    // A buffer without a size cannot be filled within bounds. The argument error comes ahead of
    // the lookup, since "d" does not exist either.
    EXPECT_EQ(RegQueryValueEx(key, "d", nullptr, &v, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueEx(key, "d", nullptr, &v, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(key, "d"), ERROR_FILE_NOT_FOUND);
    // An empty subkey name would mean the open key itself, and that is refused.
    EXPECT_EQ(RegDeleteKey(key, ""), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteKeyRemovesItsWholeTreeAndValueDeletionKeepsTheRest) {
    ASSERT_EQ(RegSetDword("Top\\Mid\\Leaf", "x", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword("Top", "keep", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword("Top", "drop", 2), ERROR_SUCCESS);
    HKEY top;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "top", &top), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(top, "DROP"), ERROR_SUCCESS);
    // Mid still has Leaf below it, so this succeeds only if deletion goes down the tree.
    EXPECT_EQ(RegDeleteKey(top, "mid"), ERROR_SUCCESS);
    std::string name;
    DWORD type;
    EXPECT_EQ(RegEnumKeyEx(top, 0, &name), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(RegEnumValue(top, 0, &name, &type), ERROR_SUCCESS);
    EXPECT_EQ(name, "keep");
    EXPECT_EQ(RegEnumValue(top, 1, &name, &type), ERROR_NO_MORE_ITEMS);
    RegCloseKey(top);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Top\\Mid"), ERROR_FILE_NOT_FOUND);
    // Nothing of the deleted tree is left behind, not even out of sight.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir("Top"))) {
        // rfind with position 0 matches only at the start of the name, and the comparison adds 0
        // or 1 to the count.
        entries += e.path().filename().string().rfind(".deleted", 0) == 0;
    }
    EXPECT_EQ(entries, 0);
}

TEST_F(RegistryTest, RestrictedKeysAreOwnerOnlyAndOrdinaryKeysIgnoreTheUmask) {
    // With this umask a plain mkdir gives at most 0700, so the 0755 and 0644 expected below can
    // only come from modes that the store sets itself.
    mode_t old = umask(077);
    HKEY key;
    // Restriction applies to the last key of the path. Open is created on the way and stays
    // ordinary.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Open\\Secret", &key, KeyAccess::Restricted),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "Password", REG_SZ, "pw", 3), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegSetDword("Open", "x", 1), ERROR_SUCCESS);
    umask(old);

    EXPECT_EQ(Mode(Dir("Open/Secret")), 0700u);
    EXPECT_EQ(Mode(Dir("Open/Secret/values")), 0600u);
    EXPECT_EQ(Mode(Dir("Open")), 0755u);
    EXPECT_EQ(Mode(Dir("Open/values")), 0644u);

    // Asking again for restricted access restricts a key that had been made ordinary.
    ASSERT_EQ(RegSetDword("Open\\Later", "x", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "open\\later", &key, KeyAccess::Restricted),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(Mode(Dir("Open/Later")), 0700u);
    EXPECT_EQ(Mode(Dir("Open/Later/values")), 0600u);
}

TEST_F(RegistryTest, NoDirectoryOrValuesFileIsWritableByOthersWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(002), mode_t(022)}) {
        SCOPED_TRACE(mask);
        // A store whose root and the directory above it do not exist yet.
        std::string above = env_.Root() + "/store" + std::to_string(mask);
        // The store is moved within one process on each pass, so this test relies on the variable
        // being read again after a change. The path also ends in a slash. Masks print in decimal,
        // so 022 gives store18.
        ASSERT_EQ(setenv("SENTRYD_REGISTRY", (above + "/registry/").c_str(), 1), 0);
        mode_t old = umask(mask);
        HKEY key;
        LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Soft\\Secret", &key, KeyAccess::Restricted);
        // Results are only kept here and asserted further down, because a failing ASSERT leaves
        // the test at once and would skip restoring the umask and the variable.
        if (rc == ERROR_SUCCESS) {
            RegSetValueEx(key, "Password", REG_SZ, "pw", 3);
            RegCloseKey(key);
        }
        LONG set = RegSetDword("Soft\\Server", "Port", 1080);
        umask(old);
        ASSERT_EQ(setenv("SENTRYD_REGISTRY", env_.Registry().c_str(), 1), 0);
        ASSERT_EQ(rc, ERROR_SUCCESS);
        ASSERT_EQ(set, ERROR_SUCCESS);

        std::vector<std::string> paths{above};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(above))
            if (entry.path().filename() != ".lock") paths.push_back(entry.path());
        EXPECT_EQ(paths.size(), 7u);  // above, the root, 3 keys, 2 values files
        for (const std::string& path : paths) EXPECT_EQ(Mode(path) & 022, 0u) << path;
    }
}

// Runs `body` in `n` forked children at once and waits for all of them.
template <typename Body>
void InChildren(int n, Body body) {
    // All children are started before the first wait, so that their work overlaps.
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent, whose output would otherwise appear twice.
        if (pid == 0) _exit(body(i) ? 0 : 1);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first and a
        // child killed by a signal also fails.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kWriters = 4, kValues = 50;
    // Each writer spells the key differently: still one key.
    const char* spellings[kWriters] = {"Shared\\Key", "SHARED\\KEY", "shared\\key", "Shared\\kEY"};
    // All 200 values go into one file. Two writers that both read it before either had saved would
    // drop one of the new values, so each update has to exclude the others from read to write.
    InChildren(kWriters, [&](int w) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            if (RegSetDword(spellings[w], name, static_cast<DWORD>(w * 1000 + i)) != 0) {
                return false;
            }
        }
        return true;
    });
    int dirs = 0;
    for (const auto& e : std::filesystem::directory_iterator(env_.Registry())) {
        dirs += e.is_directory();
    }
    // Writers racing to create the key under their own spellings must still end with one
    // directory.
    EXPECT_EQ(dirs, 1);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            EXPECT_EQ(RegGetDword("shared\\key", name), static_cast<DWORD>(w * 1000 + i)) << name;
        }
    }
}

TEST_F(RegistryTest, ReadersNeverSeeAPartialFile) {
    ASSERT_EQ(RegSetDword("Busy", "v0", 0), ERROR_SUCCESS);
    const std::string path = Dir("Busy/values");
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Each value is long, so a torn write would show as a short or unparsable file.
        std::string filler(3000, 'x');
        for (int i = 1; i <= 150; ++i) {
            if (RegSetString("Busy", "v" + std::to_string(i), filler) != 0) _exit(1);
        }
        _exit(0);
    }
    size_t lastCount = 1;
    int reads = 0;
    for (;;) {
        int status;
        // The exit is polled before the file is read, so once done is true the read below sees the
        // finished file. The other way round, the last writes could fall between the two and the
        // final count would come out short.
        bool done = waitpid(writer, &status, WNOHANG) == writer;
        std::string text = testsupport::ReadFile(path);
        int bad = -1;
        auto values = ParseRegValues(text, &bad);
        ASSERT_EQ(bad, 0);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        ASSERT_GE(values.size(), lastCount) << "values went missing";
        lastCount = values.size();
        ++reads;
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    EXPECT_EQ(lastCount, 151u);
    // A single read would mean that the writer had already finished at the first look, and nothing
    // had been read during a write.
    EXPECT_GT(reads, 1);
}

}  // namespace
}  // namespace platform
