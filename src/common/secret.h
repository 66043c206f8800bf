// Keys, pass phrases, certificate bundles and a client's tokens: bytes that must not outlive
// their use in freed memory. A secret wipes all the storage it ever held (up to its capacity,
// so what a shorter value left behind goes too) when it is destroyed, assigned or moved from.
// It is not copyable: a copy would be one more place to forget. Never log one.
#pragma once

#include <cstdint>
#include <openssl/crypto.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

template <typename Bytes> class basic_secret {
  public:
    basic_secret() = default;
    explicit basic_secret(Bytes bytes) : bytes_(std::move(bytes)) {}
    basic_secret(const basic_secret&) = delete;
    basic_secret& operator=(const basic_secret&) = delete;
    basic_secret(basic_secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    basic_secret& operator=(basic_secret&& other) noexcept
    {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }
    ~basic_secret() { wipe(); }

    // Overwrites every byte of the storage, then empties it.
    void wipe() noexcept
    {
        // A move leaves a short string's bytes in the source's own buffer, and a shrink
        // leaves the tail: both lie within the capacity.
        bytes_.resize(bytes_.capacity());
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    Bytes& bytes() { return bytes_; }
    const Bytes& bytes() const { return bytes_; }
    auto* data() { return bytes_.data(); }
    const auto* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

  private:
    Bytes bytes_;
};

// A secret as text: keys in hex, pass phrases, decoded bundles.
class secret : public basic_secret<std::string> {
  public:
    using basic_secret::basic_secret;
    explicit secret(std::string_view text) : basic_secret(std::string(text)) {}
    explicit secret(const char* text) : basic_secret(std::string(text ? text : "")) {}
    // For the C interfaces that take a terminated text.
    const char* c_str() const { return bytes().c_str(); }
    friend bool operator==(const secret& a, std::string_view b) { return std::string_view(a.bytes()) == b; }
};

// A secret as raw bytes: inflated messages, decrypted records.
using secret_bytes = basic_secret<std::vector<uint8_t>>;
