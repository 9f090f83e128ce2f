// The files of a recorded voice note: the WAV handed to the send queue and the encrypted local
// copy the player reads until the server's copy is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

class ChatStore;

// A RIFF/WAVE file of 16-bit PCM with `pcm` as its frames. Throws std::runtime_error.
void write_wav(const std::filesystem::path& path, int sample_rate, int channels, std::string_view pcm);
// The same in a new file of the private folder ending in ".wav"; nothing is left on failure.
std::filesystem::path write_private_wav(int sample_rate, int channels, std::string_view pcm);
// Whole seconds of `bytes` of 16-bit PCM.
std::int64_t pcm_seconds(std::uint64_t bytes, int sample_rate, int channels);
// The WAV's bytes encrypted under the store's key as voice_messages/<local id>.msv of the data
// folder (made when missing). Throws.
std::filesystem::path save_own_voice_copy(const ChatStore& store, const std::string& local_id,
                                          const std::filesystem::path& wav);
// Removes the voice cache's copies of a note kept under any of `ids` (its server's id, its
// local id); an id that names no file of the folder is passed over.
void remove_voice_copies(const ChatStore& store, const std::vector<std::string>& ids);

}  // namespace lumorel
