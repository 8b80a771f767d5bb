// The sandbox's cost on the roads it could slow: the start-up, which now
// confines the helper, and PASTE, whose calls now pass the seccomp filter.
// The same helper binary takes both roads, round after round in turn, with
// bench/no_sandbox.cpp preloaded on both: on the unconfined road it makes the
// helper's no_new_privs request fail, so the helper serves without the
// sandbox (its fallback), and nothing else differs.
#pragma once

#include <string>
#include <vector>

struct sandbox_samples {
    std::vector<double> startup_ms;  // spawn → "READY 2" read
    std::vector<double> paste_ms;    // "PASTE" written → "OK PASTE" read
};

// Runs `rounds` start-ups per road, each followed by `pastes` pastes;
// samples[0] is the sandboxed road, samples[1] the unconfined one. Returns
// an empty text, or what went wrong.
std::string measure_sandbox(int rounds, int pastes, const std::string &library,
                            sandbox_samples (&samples)[2]);
