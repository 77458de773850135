// Records waiting for the database: a run that could not be stored leaves
// its JSON record in a spool folder (RECORD_DIR/spool, named RUN_ID.json,
// with RUN_ID.why telling why it waits), and whoever next reaches the
// database (the station's next run, serve, "spool --store") stores it, each
// once by its run id, removing it only after its transaction committed. A
// record the database refuses goes to spool/refused with RUN_ID.reason,
// never tried again.
#ifndef HOST_STORE_SPOOL_H
#define HOST_STORE_SPOOL_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "line_store.h"

std::string spool_dir_of(const std::string& record_dir);

// Reads a record file: a regular file of at most kRecordBytesMax bytes.
bool read_record_file(const std::string& path, std::string* text, std::string* why);

// Puts the record of run_id in the spool: a link to record_path (or, when
// that cannot be made, a copy of json), and why it waits. False with the
// reason when neither could be written.
bool spool_record(const std::string& spool_dir, const std::string& run_id, const std::string& record_path,
                  const std::string& json, const std::string& why, std::string* error);
// Tells why a record waits (replacing what was said).
void spool_note(const std::string& spool_dir, const std::string& run_id, const std::string& why);
// The record of run_id leaves the spool (it is stored).
void unspool(const std::string& spool_dir, const std::string& run_id);

struct spool_entry {
    std::string file;      // RUN_ID.json
    std::string run_id;
    std::string station;   // "" when the record cannot be read
    std::string serial_number;
    std::string start;
    std::string why;       // why it waits, or why it was refused
    bool refused = false;
};

// What waits (and, after it, what was refused), in name order.
std::vector<spool_entry> spool_list(const std::string& spool_dir, bool with_refused);

// Records waiting, per station.
std::map<std::string, int64_t> spool_counts(const std::string& spool_dir);

struct drain_result {
    int stored = 0;   // added, or found stored already
    int refused = 0;  // set aside
    int waiting = 0;  // still in the spool (the database failed)
    bool failed = false;
    std::string error;  // with failed
};

// Stores what waits in the spool (skipping skip_run_id: the run of the
// caller itself), until the database fails or stop() says so.
drain_result drain_spool(line_store& store, const std::string& spool_dir, const std::string& skip_run_id = "",
                         const std::function<bool()>& stop = {});

#endif
