// Reading bytes that came from a gateway, and writing big-endian fields of our own. Every read checks what
// remains first and fails instead of reading past the end, so a length field from the peer can never move a
// read outside the data it describes. The unchecked get_be16/get_be32 are for fields of a packet whose
// length has already been checked.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t get_be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t get_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t* p, uint32_t v)
{
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

class byte_cursor {
  public:
    byte_cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t offset() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    bool read_u8(uint8_t& value)
    {
        if (remaining() < 1)
            return false;
        value = data_[pos_++];
        return true;
    }

    bool read_u16be(uint16_t& value)
    {
        if (remaining() < 2)
            return false;
        value = get_be16(data_ + pos_);
        pos_ += 2;
        return true;
    }

    bool read_u32be(uint32_t& value)
    {
        if (remaining() < 4)
            return false;
        value = get_be32(data_ + pos_);
        pos_ += 4;
        return true;
    }

    // Points `out` at the next `n` bytes and moves past them.
    bool read_bytes(size_t n, const uint8_t*& out)
    {
        if (remaining() < n)
            return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }

    bool skip(size_t n)
    {
        if (remaining() < n)
            return false;
        pos_ += n;
        return true;
    }

    // Moves to an absolute offset inside the data (the end itself is allowed).
    bool seek(size_t offset)
    {
        if (offset > size_)
            return false;
        pos_ = offset;
        return true;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Fixed-offset reads without moving anything: a fresh cursor per field.
inline bool peek_u8(const uint8_t* data, size_t size, size_t offset, uint8_t& value)
{
    byte_cursor c(data, size);
    return c.seek(offset) && c.read_u8(value);
}

inline bool peek_u16be(const uint8_t* data, size_t size, size_t offset, uint16_t& value)
{
    byte_cursor c(data, size);
    return c.seek(offset) && c.read_u16be(value);
}

inline bool peek_u32be(const uint8_t* data, size_t size, size_t offset, uint32_t& value)
{
    byte_cursor c(data, size);
    return c.seek(offset) && c.read_u32be(value);
}
