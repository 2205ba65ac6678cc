// The policy checker behind the sentryd-policy tool: reads a policy file exactly as the
// server does (same reader, same evaluator) and reports what it finds.
//
//   sentryd-policy check FILE      every message of the read, with its line; exit 0 when the
//                                  file read cleanly, 1 otherwise
//   sentryd-policy explain FILE    the decision of each of the five rule evaluations for one
//                                  connection's facts, with the lines that led to it
//
// Offline unless asked: host names are looked up only with --resolve (service names come
// from the local services database either way). RunPolicyTool prints the full usage.
//
// `module` lines are checked with the server's loader (module directory from the registry or
// --module-dir, the same refusals and messages), but each module is only identified, in a
// forked child process that ends right after (its init never runs), and the method or command
// name it registers serves the later lines. Because of that fork, call RunPolicyTool from a
// process that runs no other threads.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace policy {

// Runs the tool with its arguments (without the program name); returns the exit status.
int RunPolicyTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace policy
