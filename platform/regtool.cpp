/*
 * Carries out the sentryd-reg commands against the registry store. The entry point checks the
 * command word and argument count, strips an optional hive name from the key and calls one Tool
 * method. That method checks its data, calls the registry functions and turns a failing result
 * code into a message. Results go to one stream and errors to the other, while the returned int is
 * 0 for success and 1 for failure.
 */
#include "platform/regtool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "platform/registry_values.h"

namespace platform {
namespace {

constexpr const char* kUsage =
    "usage: sentryd-reg list KEY\n"
    "       sentryd-reg get KEY NAME\n"
    "       sentryd-reg set KEY NAME dword|sz|multi_sz DATA...\n"
    "       sentryd-reg delete KEY [NAME]\n"
    "KEY is relative to HKEY_LOCAL_MACHINE, with backslashes.\n";

// The backslash after the hive stays: HKLM\Software gives \Software, and HKLM alone gives an empty
// path. A first component such as HKLMX is left alone, because the hive name must be followed by a
// backslash or the end.
std::string StripHive(const std::string& key) {
    for (const char* hive : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        size_t n = std::strlen(hive);
        if (key.size() >= n && RegNameEqual(std::string_view(key).substr(0, n), hive) &&
            (key.size() == n || key[n] == '\\')) {
            return key.substr(n);
        }
    }
    return key;
}

// Decimal or 0x-prefixed hex, the whole argument, within 32 bits.
bool ParseDword(const std::string& text, DWORD* value) {
    // strtoull would accept a sign and turn -1 into a huge positive number, so a leading sign is
    // refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // A bare 0x is too short to count as hex; read as decimal it stops at the x and is rejected. A
    // leading zero does not mean octal: 010 is ten.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* start = text.c_str() + (hex ? 2 : 0);
    if (*start == '\0' || *start == '-' || *start == '+' || *start == ' ') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, hence the reset.
    // 4294967296 sets no error there and is caught by the 32-bit limit.
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *value = static_cast<DWORD>(v);
    return true;
}

// Keeps references to both streams, so it must not outlive them; RunRegTool holds it as a local
// for a single command.
class Tool {
  public:
    Tool(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // Returns 1 so that a caller can report and leave in one statement.
    int Fail(const std::string& message) {
        err_ << "sentryd-reg: " << message << "\n";
        return 1;
    }
    int Usage() {
        err_ << kUsage;
        return 1;
    }
    int Fail(const std::string& what, LONG rc) { return Fail(what + ": " + RegErrorText(rc)); }

    int List(const std::string& keyPath) {
        HKEY key;
        LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
        if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath), rc);
        std::string name;
        for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) {
            // The trailing backslash tells subkeys apart from the value lines printed after them.
            out_ << name << "\\\n";
        }
        std::vector<RegValue> values;
        DWORD type;
        for (DWORD i = 0; RegEnumValue(key, i, &name, &type) == ERROR_SUCCESS; ++i) {
            RegValue v{name, type, {}};
            // Read queries type and data together and may replace the enumerated type. A value it
            // cannot read, for example one deleted in the meantime, is left out of the listing.
            if (Read(key, name, &v.type, &v.data) == ERROR_SUCCESS) values.push_back(v);
        }
        RegCloseKey(key);
        // Values appear here in the file's text form, with names and quoting, whereas Get prints
        // bare data.
        out_ << FormatRegValues(values);
        return 0;
    }

    int Get(const std::string& keyPath, const std::string& name) {
        HKEY key;
        LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
        if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath), rc);
        DWORD type = 0;
        std::string data;
        rc = Read(key, name, &type, &data);
        // Closing before the result is tested keeps the failure return from leaking the handle.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath) + " " + Quoted(name), rc);
        // The size test guards the four-byte copy; a REG_DWORD of another length is printed as hex
        // bytes instead. The number comes out in decimal, so 0x438 prints as 1080.
        if (type == REG_DWORD && data.size() == 4) {
            DWORD v;
            std::memcpy(&v, data.data(), 4);
            out_ << v << "\n";
        } else if (type == REG_SZ) {
            // c_str() makes the output stop at the NUL that is part of a REG_SZ's data.
            out_ << data.c_str() << "\n";
        } else if (type == REG_MULTI_SZ) {
            for (const auto& s : RegMultiSzStrings(data)) out_ << s << "\n";
        } else {
            char buf[4];
            for (size_t i = 0; i < data.size(); ++i) {
                std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "",
                              static_cast<unsigned char>(data[i]));
                out_ << buf;
            }
            out_ << "\n";
        }
        return 0;
    }

    int Set(const std::string& keyPath, const std::string& name, const std::string& type,
            const std::vector<std::string>& data) {
        LONG rc;
        // The arguments are checked before the store is called, so a rejected command writes
        // nothing.
        if (type == "dword") {
            DWORD v;
            if (data.size() != 1) return Fail("a dword takes exactly one number");
            if (!ParseDword(data[0], &v)) {
                return Fail("not a 32-bit number (decimal or 0x hex): " + Quoted(data[0]));
            }
            rc = RegSetDword(keyPath, name, v);
        } else if (type == "sz") {
            if (data.size() != 1) return Fail("a string takes exactly one argument");
            rc = RegSetString(keyPath, name, data[0]);
        } else if (type == "multi_sz") {
            for (const auto& s : data) {
                // The stored layout ends at an empty string, so one is refused rather than lost.
                // Giving no strings passes this loop and sets an empty list.
                if (s.empty()) return Fail("a multi-string cannot hold an empty string");
            }
            rc = RegSetMultiString(keyPath, name, data);
        } else {
            return Fail("unknown type " + Quoted(type) + " (dword, sz or multi_sz)");
        }
        if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath) + " " + Quoted(name), rc);
        return 0;
    }

    int Delete(const std::string& keyPath, const std::string* name) {
        LONG rc;
        // Null selects the whole key with everything under it. An empty name is not null and still
        // takes the value path, so callers must keep the two apart.
        if (name == nullptr) {
            rc = RegDeleteKey(HKEY_LOCAL_MACHINE, keyPath.c_str());
            if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath), rc);
            return 0;
        }
        HKEY key;
        rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
        if (rc == ERROR_SUCCESS) {
            rc = RegDeleteValue(key, name->c_str());
            RegCloseKey(key);
        }
        if (rc != ERROR_SUCCESS) return Fail(Quoted(keyPath) + " " + Quoted(*name), rc);
        return 0;
    }

  private:
    static std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

    static LONG Read(HKEY key, const std::string& name, DWORD* type, std::string* data) {
        // The first query learns the size and the second fills the buffer. size goes in as
        // capacity and comes out as length, so a value that shrank in between is trimmed, while
        // one that grew returns ERROR_MORE_DATA.
        DWORD size = 0;
        LONG rc = RegQueryValueEx(key, name.c_str(), type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        data->assign(size, '\0');
        rc = RegQueryValueEx(key, name.c_str(), type, data->data(), &size);
        if (rc == ERROR_SUCCESS) data->resize(size);
        return rc;
    }

    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace

int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Tool tool(out, err);
    if (args.empty()) return tool.Usage();
    const std::string& command = args[0];
    // Tested before the argument count because help takes no key. Usage asked for goes to the
    // output stream, usage after a mistake to the error stream.
    if (command == "help" || command == "--help" || command == "-h") {
        out << kUsage;
        return 0;
    }
    if (args.size() < 2) return tool.Usage();
    std::string key = StripHive(args[1]);
    if (command == "list" && args.size() == 2) return tool.List(key);
    if (command == "get" && args.size() == 3) return tool.Get(key, args[2]);
    if (command == "set" && args.size() >= 4) {
        // The size test above keeps begin() + 4 within the list; with exactly four arguments the
        // data is empty and Set decides by type.
        return tool.Set(key, args[2], args[3], {args.begin() + 4, args.end()});
    }
    if (command == "delete" && (args.size() == 2 || args.size() == 3)) {
        if (args.size() == 3) return tool.Delete(key, &args[2]);
        if (key.find_first_not_of('\\') == std::string::npos) {
            return tool.Fail("refusing to delete the whole store");
        }
        return tool.Delete(key, nullptr);
    }
    return tool.Usage();
}

}  // namespace platform
