/*
 * Turns captured PCM into a WAV file and manages the encrypted copies of it in the voice cache. A
 * private WAV is written first, and save_own_voice_copy then reads that file back and stores its
 * encrypted bytes under the local id. remove_voice_copies deletes such copies by id.
 */
#include "media/voice_note.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// Writes the low byte first, as WAV requires, whatever the machine's own byte order: 0x1234
// becomes 34 12.
void put_u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xffff);
    put_u16(out, v >> 16);
}

}  // namespace

void write_wav(const fs::path& path, int sample_rate, int channels, std::string_view pcm) {
    if (sample_rate <= 0 || channels <= 0) throw std::runtime_error("unusable audio format");
    // The RIFF size field holds 36 plus the data size in 32 bits. This check keeps that sum from
    // wrapping, so at most 4,294,967,259 bytes of PCM are accepted.
    if (pcm.size() > 0xffffffffULL - 36) throw std::runtime_error("recording too long for a WAV file");
    const auto data_size = static_cast<std::uint32_t>(pcm.size());
    // Bytes in one frame: 2 for mono, 4 for stereo.
    const auto block_align = static_cast<std::uint32_t>(2 * channels);
    std::string header;
    header += "RIFF";
    put_u32(header, 36 + data_size);
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 1);  // PCM
    put_u16(header, static_cast<std::uint32_t>(channels));
    put_u32(header, static_cast<std::uint32_t>(sample_rate));
    // Bytes per second, for example 48,000 * 4 = 192,000 for stereo at 48,000 Hz.
    put_u32(header, static_cast<std::uint32_t>(sample_rate) * block_align);
    put_u16(header, block_align);
    put_u16(header, 16);
    header += "data";
    put_u32(header, data_size);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
    // Closing flushes what is still buffered, so the check below also sees a write that fails
    // late, as well as a file that never opened.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path write_private_wav(int sample_rate, int channels, std::string_view pcm) {
    const fs::path path = new_private_file(".wav");
    try {
        write_wav(path, sample_rate, channels, pcm);
    } catch (...) {
        // The removal's own error is dropped so that the write error reaches the caller.
        std::error_code ec;
        fs::remove(path, ec);
        throw;
    }
    return path;
}

std::int64_t pcm_seconds(std::uint64_t bytes, int sample_rate, int channels) {
    if (sample_rate <= 0 || channels <= 0) return 0;
    // Divides down to frames, then to seconds, dropping the rest: 500,000 bytes of mono at 48,000
    // Hz are 250,000 frames, which gives 5.
    return static_cast<std::int64_t>(bytes / (2ULL * static_cast<unsigned>(channels)) /
                                     static_cast<unsigned>(sample_rate));
}

fs::path save_own_voice_copy(const ChatStore& store, const std::string& local_id, const fs::path& wav) {
    const fs::path dir = store.data_dir() / "voice_messages";
    const auto target = cache_file_path(dir, local_id, ".msv");
    if (!target) throw std::runtime_error("unusable local id " + local_id);
    make_cache_dir(dir);
    write_file_atomic(*target, encrypt(read_file_bytes(wav), store.key));
    return *target;
}

void remove_voice_copies(const ChatStore& store, const std::vector<std::string>& ids) {
    const fs::path dir = store.data_dir() / "voice_messages";
    for (const auto& id : ids) {
        const auto file = cache_file_path(dir, clean_msg_id(id), ".msv");
        std::error_code ec;
        // A missing file or a failed removal does not throw, so the remaining ids still get their
        // turn.
        if (file) fs::remove(*file, ec);
    }
}

}  // namespace lumorel
