// A DAC backend for in-process tests: records what is written, and fails
// writes on request with a given error text.
#pragma once
#include "dac/dac.h"

#include <string>
#include <vector>

struct fake_dac {
    std::vector<uint8_t> written;      // every byte of every successful write
    std::vector<unsigned> writes;      // byte count of each write call, failed ones too
    std::vector<std::string> script;   // per write call: "" = success, else the error text
    size_t next_write = 0;             // index of the next write call
    int stops = 0;
    int prepares = 0;
    int opens = 0;
    int closes = 0;
    bool open_fails = false;
    std::string error;                 // text of the last failure
    bool record = true;                // false: keep nothing (no allocation per write)
    uint64_t write_calls = 0;          // every write call
};

// Points g_dac at the fake backend working on `fake` (null restores nothing;
// call fake_dac_uninstall to go back to the previous backend).
void fake_dac_install(fake_dac* fake);
void fake_dac_uninstall();

// A handle for direct calls to asrc_block without dac_pcm_open.
dac_pcm* fake_dac_handle();
