// Accounting: three plain-text files in the directory of the `SOCKS5_AUDIT_ROOT` setting.
//
//   accounting  one connection record per connection that ended with result 0
//   security    a failure record for results -4 (denied) and -2 (authentication failed)
//   errors      a failure record for result -3 (network failure during setup)
//
// Connection record:
//   client:service method "user" "DD Mon YYYY HH:MM:SS" vV command dest:service 0 in out secs
// Failure record:
//   client:service dest:service method "user" "DD Mon YYYY HH:MM:SS" "reason"
// The date is the local time of writing; in and out are 64-bit byte counts; an empty user,
// destination or destination service is "-", a method or command without a table entry
// "???". Text that comes from outside (user ids, host names a client or a reverse lookup
// chose) is written so that it cannot forge or break a record: a backslash, a control
// character or a double quote becomes \\, \xHH or \", and so does a blank outside the quoted
// fields (\x20).
//
// The directory is created 0700 and the files 0600, owned by the user the service runs as;
// files that exist already are given those modes (and that owner, when the service runs as
// root). Files are opened for appending, never through a symbolic link.
//
// Thread-safety: OpenAccounting runs once at start-up before any connection; WriteAccounting
// and ReopenAccounting are thread-safe (each record is one append of the whole line).
#pragma once

#include <string>

#include "server/core/types/connection_info.h"
#include "server/policy/messages.h"

namespace policy {

// Opens the three files in auditRoot (empty: accounting off, returns 0). Returns 0, or -1 when
// the path exists and is not a directory, cannot be created or examined, or a file cannot be
// created, given its modes or opened (1000, 1001 or 1002 to `log`); start-up then logs 1015
// and ends the process with exit status 255. `log` also receives the
// write failures later; it must outlive the process's connections.
int OpenAccounting(const std::string& auditRoot, MessageSink& log);

// Writes the record for a finished connection: result 0 a connection record, -2/-3/-4 a
// failure record, anything else nothing. A failed write is reported (1016) once per run of
// failures of that file.
void WriteAccounting(const core::ConnectionInfo& conn, int result);

// Opens the same three files again (the paths OpenAccounting made; the directory setting is
// not read again) and swaps them in, so that a file renamed by log rotation is let go and a
// new one is created. A record being written meanwhile lands whole in the old file or the
// new one. A file that cannot be opened keeps its old descriptor and is reported (1000, 1001
// or 1002); returns -1 then, else 0 (also when accounting is off).
int ReopenAccounting();

// Closes the files (accounting off again). For tests.
void CloseAccounting();

// The text of a field as it is written into a record (see above).
std::string AccountingText(const char* text, bool quoted);

}  // namespace policy
