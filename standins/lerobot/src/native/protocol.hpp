// Packet protocols of the two servo families and the bus exchanges built on them.
//
// Feetech SCS/STS (the same frame as Dynamixel Protocol 1.0):
//   instruction  FF FF id len instr params... checksum      len = params + 2
//   status       FF FF id len error params... checksum      checksum = ~(id + len + ... ) & 0xFF
// Dynamixel Protocol 2.0:
//   FF FF FD 00 id len_lo len_hi instr [error] params... crc_lo crc_hi
//   len counts instr, error, params and CRC after byte stuffing (FF FF FD -> FF FF FD FD inside
//   the body); the CRC-16 (polynomial 0x8005) covers everything before it. Status instr is 0x55.
// Multi-byte register values are little-endian in both families (STS and X series).
#pragma once

#include "serial_port.hpp"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace lr {

using Bytes = std::vector<uint8_t>;

enum Instruction : uint8_t {
    kPing = 0x01,
    kRead = 0x02,
    kWrite = 0x03,
    kSyncRead = 0x82,
    kSyncWrite = 0x83,
};
constexpr uint8_t kBroadcastId = 0xFE;

struct Status {
    int id = 0;
    int error = 0;
    Bytes params;
};

struct ParseResult {
    enum Kind { kNeedMore, kPacket, kBadChecksum } kind = kNeedMore;
    size_t garbage = 0;   // bytes before the packet (or before a possible partial packet) that belong to none
    size_t consumed = 0;  // bytes to drop from the front, garbage included
    Status status;        // kPacket: the packet; kBadChecksum: the id it claimed
};

class Codec {
public:
    virtual ~Codec() = default;
    virtual const char* name() const = 0;
    virtual Bytes encode(uint8_t id, uint8_t instr, const Bytes& params) const = 0;
    // Looks for the first status packet in buf.
    virtual ParseResult parse(const uint8_t* buf, size_t n) const = 0;
    // Register address as instructions carry it, and the address followed by a length.
    virtual Bytes address_bytes(int address) const = 0;
    Bytes register_ref(int address, int size) const;
    // Parameter bytes of a status answering a ping.
    virtual size_t ping_reply_size() const = 0;
    // True when the status error field means that the instruction failed (no valid data).
    virtual bool error_is_failure(int error) const = 0;
    virtual std::string describe_error(int error) const = 0;
    // Size on the wire of a status packet with n parameter bytes (without stuffing).
    virtual size_t status_size(size_t n) const = 0;
};

class FeetechCodec final : public Codec {
public:
    const char* name() const override { return "feetech"; }
    Bytes encode(uint8_t id, uint8_t instr, const Bytes& params) const override;
    ParseResult parse(const uint8_t* buf, size_t n) const override;
    Bytes address_bytes(int address) const override { return {static_cast<uint8_t>(address)}; }
    size_t ping_reply_size() const override { return 0; }
    bool error_is_failure(int) const override { return false; }
    std::string describe_error(int error) const override;
    size_t status_size(size_t n) const override { return 6 + n; }
    static uint8_t checksum(const uint8_t* body, size_t n);  // over id .. last parameter
};

class DynamixelCodec final : public Codec {
public:
    const char* name() const override { return "dynamixel"; }
    Bytes encode(uint8_t id, uint8_t instr, const Bytes& params) const override;
    ParseResult parse(const uint8_t* buf, size_t n) const override;
    Bytes address_bytes(int address) const override {
        return {static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
    }
    size_t ping_reply_size() const override { return 3; }  // model number and firmware version
    bool error_is_failure(int error) const override { return (error & 0x7F) != 0; }
    std::string describe_error(int error) const override;
    size_t status_size(size_t n) const override { return 11 + n; }
    static uint16_t crc16(const uint8_t* data, size_t n);
    static Bytes stuff(const Bytes& body);
    static Bytes unstuff(const uint8_t* body, size_t n);
};

std::unique_ptr<Codec> make_codec(const std::string& protocol);

// Exchanges with the motors of one bus over one serial port.
class PacketBus {
public:
    PacketBus(std::shared_ptr<SerialPort> port, const std::string& protocol);

    const Codec& codec() const { return *codec_; }
    SerialPort& port() { return *port_; }
    // Time allowed for a motor to start answering, on top of the transmission time.
    int timeout_ms() const { return timeout_ms_; }
    void set_timeout_ms(int ms);

    Bytes ping(int id);
    // (value, 0, status error byte); throws on any failure.
    std::tuple<uint32_t, int, int> read(int address, int size, int id);
    int write(int address, int size, int id, uint32_t value);
    std::vector<std::pair<int, uint32_t>> sync_read(int address, int size, const std::vector<int>& ids);
    void sync_write(int address, int size, const std::vector<std::pair<int, uint32_t>>& values);
    // Broadcast ping: ids whose status arrived, and whether anything unparseable arrived too.
    std::pair<std::vector<int>, bool> broadcast_ping();
    // Pings at each rate; rates where motors answered, with their ids, in the order tried.
    std::vector<std::pair<int, std::vector<int>>> scan(const std::vector<int>& baudrates);

private:
    struct Collected {
        std::map<int, Status> statuses;
        size_t garbage = 0;
        size_t pending = 0;  // bytes of an incomplete packet left at the deadline
        int bad_checksum_id = -1;
    };
    void send(uint8_t id, uint8_t instr, const Bytes& params);
    // Reads status packets until every wanted id has answered or the deadline passes. With
    // give_up_on_noise, stops early once only unparseable bytes arrived and the line went quiet.
    Collected collect(const std::vector<int>& wanted, Clock::time_point deadline, bool give_up_on_noise);
    Status expect_one(int id, size_t nparams, Clock::time_point deadline, bool give_up_on_noise = false);
    Bytes ping_once(int id, bool give_up_on_noise);
    [[noreturn]] void fail_missing(int id, const Collected& c, Clock::time_point started);
    Clock::time_point deadline_for(size_t sent, size_t expected) const;
    void check_status(const Status& s, size_t nparams);
    void check_register(int address, int size) const;
    static void check_id(int id);

    std::shared_ptr<SerialPort> port_;
    std::unique_ptr<Codec> codec_;
    int timeout_ms_ = 50;
};

}  // namespace lr
