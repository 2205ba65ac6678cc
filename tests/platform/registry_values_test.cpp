// The values file text form: what odd files read as, and that every type survives a
// write and a read.
#include "platform/registry_values.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

// Checks the values file parser and formatter against each other and against fixed tables. One
// test parses odd and broken text, compares the values and the count of unreadable lines, then
// formats the result and parses it again. The next starts from values and checks parts of the
// written text before reading it back, and the last only parses damaged text, so it fails by
// crashing or by a sanitizer report. Dword supplies the four bytes, in host order, that a
// REG_DWORD value holds.
std::string Dword(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

struct Case {
    const char* label;
    std::string text;
    int bad;                       // lines that cannot be read
    std::vector<RegValue> values;  // what the rest reads as
};

TEST(RegistryValuesTest, ReadsOddInputs) {
    using namespace std::string_literals;
    // A bad line is counted and skipped, and reading goes on with the next. A repeated name
    // replaces the earlier data but keeps the first spelling, so Port=1 followed by PORT=2 leaves
    // one Port holding 2. The number in hex(...) is the type in hexadecimal, so hex(b) is type 11
    // and keeps its bytes as they are, while hex(7) is turned from UTF-16LE into UTF-8: e9,00
    // becomes c3 a9. Quoted text ends at a raw NUL, and strings left empty drop out of a list.
    const Case cases[] = {
        {"empty", "", 0, {}},
        {"comments and blanks", "; a comment\n\n   \n\t; indented\n", 0, {}},
        {"regedit header and section",
         "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:1\n",
         0,
         {{"a", REG_DWORD, Dword(1)}}},
        {"crlf line ends",
         "\"a\"=\"x\"\r\n\"b\"=dword:0000000a\r\n",
         0,
         {{"a", REG_SZ, "x\0"s}, {"b", REG_DWORD, Dword(10)}}},
        {"escapes",
         R"("q\"n\\"="C:\\dir \"x\"\n")"
         "\n",
         0,
         {{"q\"n\\", REG_SZ, "C:\\dir \"x\"\n\0"s}}},
        {"spaces around =", "\"a\" =  dword:ffffffff\n", 0, {{"a", REG_DWORD, Dword(0xffffffff)}}},
        {"default value", "@=\"d\"\n", 0, {{"", REG_SZ, "d\0"s}}},
        {"multi_sz with empty strings dropped",
         "\"m\"=multi_sz:\"a\", \"\" ,\"b\"\n",
         0,
         {{"m", REG_MULTI_SZ, "a\0b\0\0"s}}},
        {"empty multi_sz", "\"m\"=multi_sz:\n", 0, {{"m", REG_MULTI_SZ, "\0"s}}},
        {"binary over continued lines",
         "\"h\"=hex:01,02,\\\n  ff\n",
         0,
         {{"h", REG_BINARY, "\x01\x02\xff"s}}},
        {"hex(7) utf-16le",
         "\"m\"=hex(7):61,00,e9,00,00,00,62,00,00,00,00,00\n",
         0,
         {{"m", REG_MULTI_SZ, "a\xc3\xa9\0b\0\0"s}}},
        {"hex(b) kept raw",
         "\"q\"=hex(b):01,00,00,00,00,00,00,00\n",
         0,
         {{"q", 11, "\x01\0\0\0\0\0\0\0"s}}},
        {"later line wins, names ignore case",
         "\"Port\"=dword:1\n\"PORT\"=dword:2\n",
         0,
         {{"Port", REG_DWORD, Dword(2)}}},
        {"deletion line", "\"a\"=dword:1\n\"A\"=-\n", 0, {}},
        {"unterminated name", "\"abc=dword:1\n\"ok\"=dword:3\n", 1, {{"ok", REG_DWORD, Dword(3)}}},
        {"unterminated string", "\"a\"=\"abc\n", 1, {}},
        {"text after string", "\"a\"=\"abc\" junk\n", 1, {}},
        {"dword too long", "\"a\"=dword:123456789\n", 1, {}},
        {"dword without digits", "\"a\"=dword:\n", 1, {}},
        {"dword with junk", "\"a\"=dword:12zz\n", 1, {}},
        {"odd hex digit", "\"h\"=hex:0\n", 1, {}},
        {"bad hex byte", "\"h\"=hex:0g\n", 1, {}},
        {"continuation at end of file", "\"h\"=hex:01,\\", 1, {}},
        {"dangling comma in multi_sz", "\"m\"=multi_sz:\"a\",\n", 1, {}},
        {"unknown type", "\"a\"=qword:1\n", 1, {}},
        {"no equals sign", "\"a\" dword:1\n", 1, {}},
        {"bare word", "garbage\n", 1, {}},
        {"hex( without close", "\"a\"=hex(7:00\n", 1, {}},
        {"nul bytes inside", "\"a\"=\"x\0y\"\n"s, 0, {{"a", REG_SZ, "x\0"s}}},
        {"nul bytes inside multi_sz",
         "\"m\"=multi_sz:\"\0x\",\"b\0c\"\n"s,
         0,
         {{"m", REG_MULTI_SZ, "b\0\0"s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from -1 shows that the parser sets the count even when no line is bad.
        int bad = -1;
        auto values = ParseRegValues(c.text, &bad);
        EXPECT_EQ(bad, c.bad);
        // The sizes are asserted, not just expected, because the loop indexes both lists.
        ASSERT_EQ(values.size(), c.values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].name, c.values[i].name);
            EXPECT_EQ(values[i].type, c.values[i].type);
            // Both sides are std::string, so the comparison covers the full length, including NULs
            // inside and at the end.
            EXPECT_EQ(values[i].data, c.values[i].data);
        }
        // Whatever was read, the store writes back in a form that reads the same.
        auto again = ParseRegValues(FormatRegValues(values), &bad);
        // Unreadable lines are not carried over into the written text, so the second parse expects
        // 0 even for cases that began with 1.
        EXPECT_EQ(bad, 0);
        ASSERT_EQ(again.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(again[i].name, values[i].name);
            EXPECT_EQ(again[i].type, values[i].type);
            EXPECT_EQ(again[i].data, values[i].data);
        }
    }
}

TEST(RegistryValuesTest, EveryTypeSurvivesWriteAndRead) {
    using namespace std::string_literals;
    // The awkward values hold characters that the text form itself uses: quotes and backslashes in
    // a name, line breaks and a semicolon in a string, and a comma and quotes in list items. Types
    // 2 and 11 stand for those without a named constant here.
    const std::vector<RegValue> values = {
        {"Port", REG_DWORD, Dword(0x438)},
        {"Configuration File", REG_SZ, "/etc/sentryd/sentryd.conf\0"s},
        {"Tricky \"name\" \\", REG_SZ, "line one\nline two\r \"q\" \\ ;\0"s},
        {"", REG_SZ, "default\0"s},
        {"Names", REG_MULTI_SZ, "first\0sec,ond\0\"third\"\0\0"s},
        {"Empty", REG_MULTI_SZ, "\0"s},
        {"Blob", REG_BINARY, "\x00\x01\xfe\xff"s},
        {"Expand", 2, "%PATH%\xc3\xa9\0"s},
        {"Other", 11, "12345678"s},
    };
    std::string text = FormatRegValues(values);
    // Numbers are written in hexadecimal and padded to eight digits.
    EXPECT_NE(text.find("\"Port\"=dword:00000438\n"), std::string::npos);
    // The comma in sec,ond stays inside its quotes and does not split the item. The NUL that
    // closes the list is not written as an empty string.
    EXPECT_NE(text.find("\"Names\"=multi_sz:\"first\",\"sec,ond\",\"\\\"third\\\"\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"Blob\"=hex:00,01,fe,ff\n"), std::string::npos);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // Nine values must give nine line breaks, so the one inside "line one\nline two" has to be
    // written as an escape and no header line is added.
    EXPECT_EQ(lines, static_cast<int>(values.size())) << "a value must stay on one line";

    int bad = -1;
    auto back = ParseRegValues(text, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].name);
        EXPECT_EQ(back[i].name, values[i].name);
        EXPECT_EQ(back[i].type, values[i].type);
        EXPECT_EQ(back[i].data, values[i].data);
    }
}

// Every prefix and every single-byte corruption of a valid file must parse without harm.
TEST(RegistryValuesTest, DamagedFilesNeverHurt) {
    // The sample has each main form, and one hex value continued over a line break, so that cuts
    // and changed bytes fall inside all of them.
    std::string good =
        "\"a\"=dword:00000001\n\"b\"=\"x\\\\y\"\n\"c\"=multi_sz:\"p\",\"q\"\n"
        "\"d\"=hex:01,\\\n 02\n\"e\"=hex(7):61,00,00,00,00,00\n";
    // The bound is inclusive, so this runs from the empty text to the whole sample.
    for (size_t n = 0; n <= good.size(); ++n) ParseRegValues(good.substr(0, n));
    for (size_t i = 0; i < good.size(); ++i) {
        // These are bytes that the syntax gives a meaning to, plus NUL and a byte that is not
        // ASCII. Each replaces one byte, so the length stays the same.
        for (char c : {'\0', '"', '\\', '\n', ',', ':', '(', '\xff'}) {
            std::string text = good;
            text[i] = c;
            ParseRegValues(text);
        }
    }
}

}  // namespace
}  // namespace platform
