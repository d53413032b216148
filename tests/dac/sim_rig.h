// A fixture for the simulated DAC: a temporary root with the simulated
// backend selected, none of its variables set, and its clocks reset.
#pragma once
#include "dac/dac.h"
#include "dac/dac_sim.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Every variable the simulated backend reads in these tests; SetUp and TearDown clear them all so
// a value set by one test cannot reach the next.
constexpr const char* SIM_RIG_VARS[] = {
    "SONODUCT_SIM_FORMATS", "SONODUCT_SIM_OUT",      "SONODUCT_SIM_CLOCK",
    "SONODUCT_SIM_PPM",     "SONODUCT_SIM_TAP",      "SONODUCT_SIM_TAP_PPM",
    "SONODUCT_SIM_TAP_CHUNK", "SONODUCT_SIM_STOP_FRAMES", "SONODUCT_SIM_FAIL_WRITES",
};

class sim_rig : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = root_make("dacsim");
        ASSERT_FALSE(root.empty());
        setenv("SONODUCT_ROOT", root.c_str(), 1);
        for (const char* v : SIM_RIG_VARS) unsetenv(v);
        // g_dac is saved before dac_select switches it to the simulator and is restored in
        // TearDown.
        saved_ = g_dac;
        ASSERT_EQ(dac_select("sim"), 0);
        dac_sim_reset();
    }
    void TearDown() override
    {
        for (const char* v : SIM_RIG_VARS) unsetenv(v);
        unsetenv("SONODUCT_ROOT");
        root_remove(root);
        g_dac = saved_;
        dac_sim_reset();
    }
    // The daemon's configuration for one mode and format.
    static dac_config config(int format, unsigned period = 480, unsigned count = 2)
    {
        dac_config c = {};
        c.channels = 2;
        c.rate = 48000;
        c.period_size = period;
        c.period_count = count;
        c.format = format;
        c.start_threshold = period;
        // The stop threshold is the whole buffer, e.g. 480 times 2 gives 960 frames.
        c.stop_threshold = period * count;
        return c;
    }
    std::string pcm_dir(unsigned card, unsigned dev) const
    {
        // E.g. card 1, device 0 gives root/proc/asound/card1/pcm0p; removing and recreating it
        // unplugs and replugs that device.
        return root + "/proc/asound/card" + std::to_string(card) + "/pcm" + std::to_string(dev) + "p";
    }
    std::string root;

private:
    const dac_ops* saved_ = nullptr;
};
