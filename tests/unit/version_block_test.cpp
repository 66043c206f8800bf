/*
 * Checks the bytes that client_version lays down for a version text, read back through
 * client_version_bytes, and the reason and code that vpn_certificate_alert_text gives for a
 * certificate alert.
 */
#include "common/service_flags.h"
#include "vpn/version_block.h"
#include "vpn/vpn_conn.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string block_of(const char* text)
{
    client_version(text);
    return std::string(reinterpret_cast<const char*>(client_version_bytes()), VERSION_BLOCK_SIZE);
}

TEST(ClientVersion, IsSentAsProtocolOneAndBigEndianNumbers)
{
    EXPECT_EQ(block_of(SERVICE_VERSION), std::string("\x01\x00\x05\x00\x00\x00\x03\x00\x00\x4b\x7c", 11));
    // The large values show the field widths: 65535 fills two bytes, 258 becomes 01 02, 1 becomes
    // 00 01 and 4294967295 fills four. The length 11 is given because the first expected string
    // holds zero bytes.
    EXPECT_EQ(block_of("65535.258.1-4294967295"),
              std::string("\x01\xff\xff\x01\x02\x00\x01\xff\xff\xff\xff", 11));
    // The version is kept between calls, so it is set back for whatever runs next in this process.
    client_version(SERVICE_VERSION);
}

TEST(CertificateAlerts, MapToTheirReasonAndCode)
{
    struct {
        uint16_t alert;
        const char* text;
        uint8_t code;
    } cases[] = {
        {0x0229, "Certificate error: client sent no certificate", 7},
        {0x022a, "Certificate error: client sent bad certificate", 7},
        {0x022b, "Certificate error: client sent unsupported certificate", 7},
        {0x022c, "Certificate error: client sent revoked certificate", 6},
        {0x022d, "Certificate error: client sent expired certificate", 5},
        {0x022e, "Certificate error: client sent unknown certificate", 7},
        {0x0230, "Certificate error: client sent unknown CA", 7},
        {0x0273, "Certificate error: client sent unknown identity", 7},
    };
    for (const auto& c : cases) {
        uint8_t code = 0;
        EXPECT_STREQ(vpn_certificate_alert_text(c.alert, &code), c.text);
        EXPECT_EQ(code, c.code);
    }
    // An alert outside the table must give null and leave the code as it was, which the 99 makes
    // visible.
    uint8_t code = 99;
    for (uint16_t other : {0x0000, 0x0100, 0x0228, 0x0232, 0x0250})
        EXPECT_EQ(vpn_certificate_alert_text(other, &code), nullptr);
    EXPECT_EQ(code, 99);
}

} // namespace
