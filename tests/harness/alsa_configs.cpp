/*
 * The text from wav_capture_pcm can serve as default_pcm for alsa_config, which writes it
 * unescaped into asound.conf and returns NAME=value entries.
 */
#include "alsa_configs.h"

std::vector<std::string> alsa_config(const TempDir& dir, const std::string& default_pcm) {
    const std::string path = dir.file("asound.conf");
    write_file(path, "pcm.!default " + default_pcm + "\n");
    return {"ALSA_CONFIG_PATH=" + path, "PIPEWIRE_REMOTE=/dev/null/ticker-no-pipewire"};
}

std::string wav_capture_pcm(const std::string& wav_path) {
    return "{ type file slave.pcm { type null } file \"" + wav_path + "\" format wav }";
}
