// The pub/sub transport over an MQTT broker: an MQTT 3.1.1 client of our own on the runtime
// (library wendle-mqtt), over TCP or TLS. The packets are wendle/mqtt_packet.h's.
//
// The connection is ours: one task reads it, one writes it and one keeps it alive, all on one
// strand, which on a runtime of several workers is the runtime's connection thread (a wake-up
// less per packet that arrives: orn::rt::detail::connection_executor); no thread of a library, no
// hidden descriptor. Clean session, an empty client id, the keep-alive and connect time-out of the
// options, no automatic reconnection: a link lost stays lost (is_connected false, every operation
// fails) and the server test above notices it.
//
// Writing: packets queue in two lines. Control packets (acknowledgements, pings, subscriptions)
// and publications of up to SMALL_PACKET bytes go first; larger publications wait in their own
// line and are written one at a time, each whole before anything else is written (a packet is
// never interleaved inside another). A publication still in its line when its caller gives up is
// taken back, never written. The system holds at most about a second of the link unsent
// (UnsentBound), so a ping queued behind a large publication waits no longer than that and the
// rest of that packet.
//
// Liveness: the link is alive while it moves bytes either way (bytes arriving, bytes of ours the
// broker acknowledges at the TCP level) or while bytes wait unread in our own receive queue (the
// reader is behind, not the link). A ping goes when nothing was written for half the keep-alive;
// a link that moves nothing for one and a half keep-alives while the broker owes something (a
// ping's answer, our unacknowledged bytes) is dead: the connection is ended, with the reason
// logged.
//
// A wedged session (the broker acknowledges our pings but an acknowledgement of an earlier
// publication or subscription never comes) means the broker dropped packets it had queued for us,
// as mosquitto does when a flood fills its queue to a client; what it dropped can never come and
// its in-flight window stays taken. The broker answers a client's packets in order, so once it
// has answered a ping written after such a packet and `timeout` has passed since the packet was
// written, the packet's answer is lost: the operation fails with IOError "... the broker dropped
// packets queued for this node ..." (a publication thereby frees its place and its share of
// every budget above), the connection is ended, and the warning says why. The service then ends
// as on any dead link, and its node starts it again with a fresh session.
//
// Reading: many packets per read into one reused buffer, each incoming message one allocation;
// QoS 1 and 2 deliveries acknowledged as they are read (QoS 2 delivered once per packet id). Every
// incoming packet is bounded by `max_packet` before any byte of its body is kept (a longer one
// ends the connection with a clear error); a large one is gathered in a buffer that grows only as
// its bytes arrive. Incoming messages go to the data channel without waiting: past its capacity
// the channel still takes messages the keep filter calls Preferred up to twice the capacity, and
// Vital ones up to three times; the others are dropped and counted (never the broker held back:
// a broker whose queue to us fills drops what it holds, acknowledgements included).
//
// A failure is an Error of kind IOError with context. A topic the broker would refuse
// (wendle/topic.h) is never written: IOError "topic <quoted> cannot be sent over MQTT: <why>" at
// once, and the connection stays up. A SUBACK that refuses a topic (0x80) fails the subscription:
// IOError "the broker refused the subscription to <topic> (SUBACK 0x80): its access list does not
// let this node read it". An operation that needs a packet id while all 65535 await the broker's
// acknowledgement fails at once: IOError "<what> not sent to <uri>: no packet id is free, ...".
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "wendle/mqtt_link.h"
#include "wendle/pubsub.h"

namespace wendle {

// Publications of up to this many bytes in all go in the line of control packets.
inline constexpr std::size_t SMALL_PACKET = 16 << 10;

// What connecting to a broker needs, built once before the hosts are tried.
struct MqttConnectOptions {
  int keep_alive_interval = 60;  // seconds
  int connect_timeout = 30;      // seconds: TCP, TLS and the broker's CONNACK together
  // How long a publication may go without the broker taking a byte of ours (and, with its size,
  // how long in all): PubSub::publish; and how long an acknowledgement may be overdue once the
  // broker answered a later ping (a wedged session).
  orn::rt::Duration timeout = std::chrono::seconds(30);
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only with a user name; never logged
  // TLS ("ssl://") against this trust store (a PEM file) and the system's; the broker's
  // certificate must chain to it and name the host connected to.
  std::optional<std::string> ca_file;
  // The largest packet accepted from the broker, fixed header included.
  std::size_t max_packet = 268'435'455 + 5;
};

// The options of the replicator's pub/sub settings: keep-alive twice `ping_interval` and connect
// time-out `timeout`, in whole seconds (fraction dropped), at least 1 (keep-alive at most 65535,
// the protocol's limit); publications bounded by `timeout`; the password only with a user name
// (empty when absent); TLS when `ca_certs` names a trust store. A user name without TLS sends the
// credentials in the clear: a warning says so, once, here.
MqttConnectOptions mqtt_connect_options(orn::rt::Duration ping_interval, orn::rt::Duration timeout,
                                        std::optional<std::string> username,
                                        std::optional<std::string> password,
                                        std::optional<std::string> ca_certs);

// "ssl://<host>" when the options name a trust store, else "tcp://<host>".
std::string mqtt_server_uri(std::string_view host, const MqttConnectOptions& options);

// One incoming message: its topic and payload, and how the broker delivered it.
class MqttMessage : public PubSubMessage {
 public:
  int qos() const { return qos_; }
  bool retained() const { return retained_; }

 protected:
  int qos_ = 0;
  bool retained_ = false;
};

class MqttPubSub final : public PubSub, public std::enable_shared_from_this<MqttPubSub> {
 public:
  // Connects to `host` ("host:port", no scheme; the port 1883, or 8883 with TLS, when none is
  // given) within the connect time-out. Errors: AccessDenied "Connection refused: bad user name
  // or password" / "Connection refused: not authorized" when the broker refuses the credentials;
  // IOError for any other failure, with its cause (the connection's, the TLS check's: "the
  // broker's certificate does not name <host>", "the broker's certificate does not verify against
  // CA file <path>: <reason>", "TLS handshake failed: <reason>"; the broker's other CONNACK
  // refusals; "no CONNACK within <n> s"). Credentials never appear in an error or a log record.
  static asio::awaitable<orn::Result<std::shared_ptr<MqttPubSub>>> connect(
      std::string_view host, const MqttConnectOptions& options);

  // Ends the connection (without a DISCONNECT); the data channel ends once the consumer has
  // taken what it holds.
  ~MqttPubSub() override;

  Op<void> subscribe(std::string_view topic, int32_t qos) override;
  Op<void> unsubscribe(std::string_view topic) override;
  Op<void> subscribe_bulk(std::span<const std::string> topics, int32_t qos) override;
  Op<void> unsubscribe_bulk(std::span<const std::string> topics) override;
  // Ends for qos 0 once the packet is written to the system, else once the broker acknowledged
  // it (QoS 2: PUBCOMP). One of up to SMALL_PACKET bytes is bounded by the connection's own rules
  // (a link that moves nothing, a wedged session: both end the connection, which fails it). A
  // larger one is bounded by the rule of every transfer (orn-common/transfer.h, with the
  // connection's `timeout`, counting what is queued ahead of it): a publication still waiting in
  // its line is taken back and fails; one half-written cannot be, so the connection is ended
  // (everything it held goes with it; a warning says so). Either fails with IOError "publication
  // of <n> bytes to <topic> abandoned: <why>" (", the connection to <uri> is closed" when it was
  // ended). A larger one whose caller stops waiting (cancels) is taken back while it waits in its
  // line; one being written goes on, its bytes counted as outstanding until written.
  Op<void> publish(std::string_view topic, std::vector<uint8_t> payload, int32_t qos) override;
  // A small one (up to SMALL_PACKET) goes to the writer at once, without a task (over plain TCP
  // written by the calling thread when nothing waits in line): `done` is told by the reader (QoS 1
  // and 2: the broker's acknowledgement), by the writer, by the end of the connection, or at once.
  // A larger one is published by a task of its own, as publish() would be.
  void start_publish(const asio::any_io_executor& ex, std::string_view topic,
                     std::vector<uint8_t> payload, int32_t qos, Published done) override;
  // The connection's strand.
  std::optional<asio::any_io_executor> reader_executor() const override;
  // A new data channel; the one handed out before ends after what it holds. Never none.
  std::optional<PubSubReceiver> take_data_channel(std::size_t capacity) override;
  bool is_connected() const override;
  // DISCONNECT, then the connection is closed. Later operations fail with IOError "not connected
  // to <uri>: <why it ended>".
  Op<void> bye() override;
  void keep_when_full(KeepFilter keep) override;
  // Bytes read from the connection / bytes of ours the broker's end acknowledged (TCP_INFO; TLS
  // records as they travel): counts that only grow, across the connection's end.
  std::optional<uint64_t> bytes_received() const override;
  std::optional<uint64_t> bytes_sent() const override;
  // SIOCINQ of the connection.
  std::optional<uint64_t> bytes_unread() const override;
  bool delivers_in_order() const override { return true; }

  // The incoming messages as the reader hands them on (diagnostics).
  struct StreamStats {
    uint64_t arrived = 0;     // messages read, dropped ones included
    uint64_t dropped = 0;     // lost on arrival: the channel was full or gone, or none taken
    std::size_t queued = 0;   // waiting in the data channel now
    bool forwarding = false;  // a data channel is taken and its consumer still holds it
  };
  StreamStats stream_stats() const;

  // How the connection's packets went out (diagnostics).
  struct WriteStats {
    uint64_t by_caller = 0;   // written whole at once by the thread that queued them
    uint64_t idle_wakes = 0;  // times the writer task was woken and found nothing to write
  };
  WriteStats write_stats() const;

  struct Session;

 private:
  explicit MqttPubSub(std::shared_ptr<Session> session);
  std::shared_ptr<Session> s_;
};

}  // namespace wendle
