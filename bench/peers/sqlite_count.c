// Counts a process's SQLite transactions from outside, for the benchmark:
// preloaded (LD_PRELOAD) into `cvg serve`, it wraps sqlite3_exec and
// sqlite3_step and, every 50 ms, writes to the file named by SQLITE_COUNT_FILE
// one line: "read_txns write_txns write_ns statements".
//   - an explicit "BEGIN IMMEDIATE"/"BEGIN EXCLUSIVE" (run by sqlite3_exec or
//     prepared and stepped) opens a write transaction,
//     timed until its COMMIT or ROLLBACK returns; "BEGIN"/"BEGIN DEFERRED" a
//     read transaction (the store's snapshots);
//   - a statement stepped from its start outside an explicit transaction is a
//     transaction of its own: a write unless it only reads.
// Build: cc -O2 -shared -fPIC -o sqlite_count.so sqlite_count.c -ldl -lpthread
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

static atomic_long read_txns, write_txns, write_ns, statements;
static __thread long write_started;  // 0 outside a write transaction
static __thread int in_exec;        // sqlite3_exec steps its statements itself

static long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

static int starts_with(const char* sql, const char* word) {
  while (*sql == ' ' || *sql == '\n' || *sql == '\t') ++sql;
  return strncasecmp(sql, word, strlen(word)) == 0;
}

typedef int (*exec_fn)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
typedef int (*step_fn)(sqlite3_stmt*);

int sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err) {
  static exec_fn real;
  if (!real) real = (exec_fn)dlsym(RTLD_NEXT, "sqlite3_exec");
  if (sql && starts_with(sql, "BEGIN")) {
    if (strcasestr(sql, "IMMEDIATE") || strcasestr(sql, "EXCLUSIVE")) {
      write_started = now_ns();
      atomic_fetch_add(&write_txns, 1);
    } else {
      atomic_fetch_add(&read_txns, 1);
    }
  }
  ++in_exec;
  int rc = real(db, sql, cb, arg, err);
  --in_exec;
  if (sql && write_started && (starts_with(sql, "COMMIT") || starts_with(sql, "ROLLBACK"))) {
    atomic_fetch_add(&write_ns, now_ns() - write_started);
    write_started = 0;
  }
  return rc;
}

int sqlite3_step(sqlite3_stmt* st) {
  static step_fn real;
  if (!real) real = (step_fn)dlsym(RTLD_NEXT, "sqlite3_step");
  const char* sql = in_exec ? NULL : sqlite3_sql(st);
  // Transaction statements prepared once and stepped like any other.
  if (sql && starts_with(sql, "BEGIN")) {
    if (strcasestr(sql, "IMMEDIATE") || strcasestr(sql, "EXCLUSIVE")) {
      write_started = now_ns();
      atomic_fetch_add(&write_txns, 1);
    } else {
      atomic_fetch_add(&read_txns, 1);
    }
    return real(st);
  }
  if (sql && (starts_with(sql, "COMMIT") || starts_with(sql, "ROLLBACK") || starts_with(sql, "END"))) {
    int rc = real(st);
    if (write_started) {
      atomic_fetch_add(&write_ns, now_ns() - write_started);
      write_started = 0;
    }
    return rc;
  }
  if (!in_exec && !sqlite3_stmt_busy(st)) {
    atomic_fetch_add(&statements, 1);
    if (sqlite3_get_autocommit(sqlite3_db_handle(st))) {
      if (sqlite3_stmt_readonly(st)) {
        atomic_fetch_add(&read_txns, 1);
      } else {
        const long t0 = now_ns();
        int rc = real(st);
        atomic_fetch_add(&write_txns, 1);
        atomic_fetch_add(&write_ns, now_ns() - t0);
        return rc;
      }
    }
  }
  return real(st);
}

static void* writer(void* path) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", (const char*)path);
  for (;;) {
    FILE* f = fopen(tmp, "w");
    if (f) {
      fprintf(f, "%ld %ld %ld %ld\n", atomic_load(&read_txns), atomic_load(&write_txns), atomic_load(&write_ns),
              atomic_load(&statements));
      fclose(f);
      rename(tmp, (const char*)path);
    }
    usleep(50000);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("SQLITE_COUNT_FILE");
  if (!path || !*path) return;
  pthread_t t;
  pthread_create(&t, NULL, writer, strdup(path));
  pthread_detach(t);
}
