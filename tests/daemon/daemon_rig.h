// Runs the real daemon against a temporary root with the simulated DAC.
#pragma once
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <string>
#include <vector>

struct daemon_rig {
    std::string root;
    std::string app_dir;   // -E directory (eq.json, status.json)
    std::vector<std::string> env;

    explicit daemon_rig(const char* tag)
    {
        root = root_make(tag);
        app_dir = root + "/app";
        make_dirs(app_dir);
        // Later entries can be added to the copy in each returned spec; UnknownDacBackendIsRefused
        // appends a second SONODUCT_DAC to it.
        env = {"SONODUCT_ROOT=" + root, "SONODUCT_DAC=sim", "SONODUCT_NO_RT=1"};
    }
    ~daemon_rig() { root_remove(root); }
    // Copying is deleted because the destructor removes the root, so two copies would remove the
    // same directory twice.
    daemon_rig(const daemon_rig&) = delete;
    daemon_rig& operator=(const daemon_rig&) = delete;

    std::string ring() const { return root_ring_path(root); }

    proc_spec setup(const std::vector<std::string>& args) const
    {
        proc_spec s;
        // -E and the app directory come before the caller's arguments, so every run uses this
        // rig's eq.json and status.json.
        s.argv = {bin_sonoduct(), "-E", app_dir};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = env;
        return s;
    }
};
