/*
 * Builds the command lines of programs whose paths are compiled in as macros; nothing is started
 * here.
 */
#include "programs.h"

#include <utility>

std::string ticker_path() { return TICKER_BINARY; }
std::string probe_path() { return TONE_PROBE_BINARY; }

Command ticker_command(std::vector<std::string> env) {
    Command cmd;
    cmd.argv = {ticker_path()};
    cmd.extra_env = std::move(env);
    return cmd;
}

Command tick_probe_command(std::vector<std::string> env, int count) {
    Command cmd;
    cmd.argv = {TICK_PROBE_BINARY, std::to_string(count)};
    cmd.extra_env = std::move(env);
    return cmd;
}

Command probe_command(std::vector<std::string> env, int count, unsigned frequency, unsigned duration_ms, int gap_ms) {
    Command cmd;
    cmd.argv = {probe_path(), std::to_string(count), std::to_string(frequency), std::to_string(duration_ms)};
    // A gap of zero or less is left off, so the probe then gets three arguments instead of four.
    if (gap_ms > 0) {
        cmd.argv.push_back(std::to_string(gap_ms));
    }
    cmd.extra_env = std::move(env);
    return cmd;
}
