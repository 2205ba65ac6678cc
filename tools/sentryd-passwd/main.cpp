// sentryd-passwd [--groups G1,G2] FILE USER: sets USER's password in FILE.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/sentryd-passwd/passwd_file.h"

namespace {

// Status 2 marks a wrong command line; the failures further down return 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: sentryd-passwd [--groups G1,G2] FILE USER\n"
                 "Adds USER to the password file FILE or changes the user's password.\n"
                 "The password is read from the terminal without echo, or as one line from\n"
                 "standard input when that is not a terminal.\n");
    return 2;
}

// One line from the terminal with echo off; false at end of input.
bool ReadHidden(const char* prompt, std::string* out) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios saved{};
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    // Echo is changed only if the current settings could be read, since they are needed to put it
    // back.
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also throws away input typed before the prompt, so stray keys do not end up in
        // the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    // Runs after a failed read too, or the shell would be left without echo. The user's Enter was
    // not echoed either, hence the newline printed next.
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
    return ok;
}

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again. The string keeps its length.
void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string groups;
    bool haveGroups = false;
    int i = 1;
    // Recognised only as the first argument. haveGroups tells a given but empty list, which
    // removes the user's groups, from no option at all, which keeps them.
    if (i < argc && std::strcmp(argv[i], "--groups") == 0) {
        if (i + 1 >= argc) return Usage();
        groups = argv[i + 1];
        haveGroups = true;
        i += 2;
    }
    if (argc - i != 2) return Usage();
    std::string file = argv[i], user = argv[i + 1];
    if (!passwd::ValidUserName(user)) {
        std::fprintf(stderr, "sentryd-passwd: %s: not a valid user name\n", user.c_str());
        return 1;
    }

    std::string password;
    if (isatty(STDIN_FILENO)) {
        std::string again;
        if (!ReadHidden("Password: ", &password) || !ReadHidden("Retype password: ", &again)) {
            std::fprintf(stderr, "sentryd-passwd: no password given\n");
            return 1;
        }
        // The comparison has to come before the wipe, which overwrites the second copy with zero
        // bytes.
        bool same = password == again;
        Wipe(again);
        if (!same) {
            Wipe(password);
            std::fprintf(stderr, "sentryd-passwd: the passwords differ; nothing changed\n");
            return 1;
        }
    } else if (!std::getline(std::cin, password)) {
        std::fprintf(stderr, "sentryd-passwd: no password on standard input\n");
        return 1;
    }
    // A line piped from a file with CRLF endings still carries the carriage return, which would
    // otherwise be hashed as part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        std::fprintf(stderr, "sentryd-passwd: an empty password is not allowed\n");
        return 1;
    }

    std::string error;
    // A null pointer asks for the groups already in the file to be kept.
    int rc = passwd::UpdateFile(file, user, password, haveGroups ? &groups : nullptr, &error);
    Wipe(password);
    if (rc != 0) {
        std::fprintf(stderr, "sentryd-passwd: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
