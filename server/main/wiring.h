// Where the entry meets the rest of the server. The entry and the listener call only these
// functions, so that connecting the pipeline, the policy reader and accounting is done in
// wiring.cpp alone.
//
// Thread-safety: InitProtocolLayer and OpenAccounting run once on the service-main thread
// before the accept loop; ReloadPolicy runs there at start and, with ReopenLogFiles, on the
// dispatcher thread at each reconfigure (never two at once); RunConnection runs on many connection
// threads.
#pragma once

namespace sentryd {

// Creates the handler tables and registers the built-in entries; once per process, after
// the protocol log handle is open. 0, or -1 on failure.
int InitProtocolLayer();

// Re-reads the registry settings into a fresh record, reads the policy file named by its
// "Configuration File" (whose `set` lines apply to that record), and publishes the record.
// `initial` is true for the read at service start. 0, or negative when the policy could not
// be read.
int ReloadPolicy(bool initial);

// Opens the accounting files. 0, or -1 when they cannot be opened (the server then exits).
int OpenAccounting();

// After a reconfigure: lets go of every `logging` file and accounting file and opens the
// same paths again, so that files renamed by log rotation are closed and new ones made.
void ReopenLogFiles();

// Serves one accepted client. Takes ownership of clientFd and closes it. True when the
// connection is over; false when its tunnel went on to the relay loops: done(token, result)
// is then called, on another thread, once it is over.
bool RunConnection(int clientFd, void (*done)(void* token, int result), void* token);

}  // namespace sentryd
