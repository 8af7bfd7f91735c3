// How the buffer's LMDB calls fail, shared by the store, its read-only view and the whole-store read.
#pragma once

#include <string>

#include "base/error.h"

struct MDB_env;

namespace buffer {

// "<op>: <LMDB's text for rc>". Kind kDamaged for LMDB's answers that mean its files are damaged, foreign or
// of another LMDB version; the system's kind for an errno value, which LMDB passes on.
base::Error LmdbError(const char* op, int rc);

// Refuses a data file in `dir` shorter than its own pages reach (a restore or a file system repair cut it):
// reading past its end through the memory map would end the process with SIGBUS, so this runs on the open
// environment `env` before any page is read. Error: kDamaged "<dir>/data.mdb holds <n> bytes but its pages
// reach <m>: the file was cut short", or the stat error. Success also when LMDB cannot tell the size.
base::Status CheckDataLength(MDB_env* env, const std::string& dir);

}  // namespace buffer
