// The sandbox router's websocket, spoken to with a verifying TLS websocket client.
#include <gtest/gtest.h>

// GCC with the sanitizers sees a false "maybe uninitialized" in Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <string>

#include "sandbox/sandbox.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ostrevo::sandbox::Reply;
using ostrevo::sandbox::Sandbox;

// Acts as the router's websocket client: it opens a TCP connection, verifies the certificate,
// upgrades with a bearer token and then exchanges whole messages. The tests run it against a
// Sandbox in the same process, so what one side sends can be checked on the other. A successful
// connect has to come before read or write. Failures surface differently: connect returns text,
// read sets its error code, and write throws.
class Agent {
  public:
    explicit Agent(const Sandbox& sb) : ssl_(asio::ssl::context::tls_client), ws_(ioc_, ssl_) {
        ssl_.load_verify_file(sb.caFile());
        ssl_.set_verify_mode(asio::ssl::verify_peer);
        host_ = sb.apiHost();
    }
    // Connects and upgrades; returns the error of the upgrade, empty on success.
    std::string connect(const std::string& token) {
        auto colon = host_.find(':');
        tcp::resolver res(ioc_);
        boost::system::error_code ec;
        asio::connect(beast::get_lowest_layer(ws_),
                      res.resolve(host_.substr(0, colon), host_.substr(colon + 1)), ec);
        if (ec) return ec.message();
        // Chain verification alone would accept any certificate this CA signed; this also ties it
        // to the address dialled, and has to be set before the handshake.
        SSL_set1_host(ws_.next_layer().native_handle(), "127.0.0.1");
        ws_.next_layer().handshake(asio::ssl::stream_base::client, ec);
        if (ec) return "tls: " + ec.message();
        // The decorator runs while the upgrade request is being built, so it must be installed
        // before the websocket handshake. An empty token leaves the Authorization header out
        // altogether.
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
            req.set("X-API-VERSION", "2.0");
            req.set(beast::http::field::origin, "Corridon");
        }));
        websocket::response_type resp;
        ws_.handshake(resp, host_, "/router/connect", ec);
        // The server's answer is kept in resp even when it declines the upgrade, so a refusal
        // comes back as its status, such as "401".
        if (ec) return std::to_string(resp.result_int());
        return "";
    }
    std::string read(boost::system::error_code& ec) {
        // A new buffer for each call keeps messages apart; one read takes one complete message.
        beast::flat_buffer buf;
        ws_.read(buf, ec);
        return beast::buffers_to_string(buf.data());
    }
    void write(const std::string& text) { ws_.write(asio::buffer(text)); }

  private:
    // The stream refers to both the I/O context and the TLS context, so it is declared after them
    // and destroyed first.
    asio::io_context ioc_;
    asio::ssl::context ssl_;
    websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
    std::string host_;
};

TEST(SandboxRouter, UpgradeNeedsAToken) {
    Sandbox sb;
    Agent agent(sb);
    EXPECT_EQ(agent.connect(""), "401");
    // A refused upgrade is recorded as a request but does not count as a websocket connection.
    EXPECT_EQ(sb.wsConnections(), 0u);
    EXPECT_EQ(sb.requests("api", "/router/connect").size(), 1u);
}

TEST(SandboxRouter, CarriesRequestsAndRepliesBothWays) {
    Sandbox sb;
    // The scripted reply is used before the token is looked at: tok-1 has not been issued yet, and
    // still the answer is 503 and not 401.
    sb.once("api", "GET", "/router/connect", Reply{503, {}, "router down"});
    Agent refused(sb);
    EXPECT_EQ(refused.connect("tok-1"), "503");

    // The first token the sandbox issues is tok-1; issue it through the real endpoint.
    {
        asio::io_context ioc;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(sb.caFile());
        ctx.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<tcp::socket> s(ioc, ctx);
        auto host = sb.apiHost();
        tcp::resolver res(ioc);
        asio::connect(s.next_layer(), res.resolve("127.0.0.1", host.substr(host.find(':') + 1)));
        s.handshake(asio::ssl::stream_base::client);
        std::string body = "grant_type=client_credentials&client_id=c&client_secret=s";
        // Connection: close makes the server end the stream after its reply, which is what ends
        // the read loop below.
        std::string req = "POST /api/oauth2 HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(s, asio::buffer(req));
        boost::system::error_code ec;
        std::string resp;
        char buf[4096];
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            resp.append(buf, n);
            if (ec) break;
        }
        ASSERT_NE(resp.find("\"access_token\":\"tok-1\""), std::string::npos) << resp;
    }

    Agent agent(sb);
    ASSERT_EQ(agent.connect("tok-1"), "");
    // The client's handshake can return before the sandbox has counted the connection, so the
    // count is waited for.
    ASSERT_TRUE(sb.waitForWsConnections(1));
    EXPECT_TRUE(sb.wsOpen());
    auto up = sb.requests("api", "/router/connect");
    // The refused attempt is on record too, so the accepted upgrade is entry 1.
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[1].header("Origin"), "Corridon");

    // The call returns the uuid it gave the message. The checks below show where the other
    // arguments go: 0 becomes expires_at and the last list becomes tries.
    std::string id = sb.wsRequest("Request", "/agent_manager/ping", {{"x", 1}}, 0, {"old-1"});
    boost::system::error_code ec;
    auto msg = nlohmann::json::parse(agent.read(ec));
    ASSERT_FALSE(ec);
    EXPECT_EQ(msg["uuid"], id);
    EXPECT_EQ(msg["type"], "Request");
    EXPECT_EQ(msg["path"], "/agent_manager/ping");
    EXPECT_EQ(msg["data"]["x"], 1);
    EXPECT_EQ(msg["expires_at"], 0);
    EXPECT_EQ(msg["tries"], nlohmann::json::array({"old-1"}));

    agent.write("{\"ack\":\"" + id + "\"}");
    // The reply has a uuid of its own, r1, and names the request it answers in request_uuid.
    agent.write(R"({"event":{"uuid":"r1","data":{"request_uuid":")" + id +
                R"(","result":{"ok":true}}},"routing_keys":["response"]})");
    auto replyEnv = sb.waitForWsReply(id);
    ASSERT_FALSE(replyEnv.is_null());
    EXPECT_EQ(replyEnv["event"]["data"]["result"]["ok"], true);
    // Messages are kept as raw text in order of arrival. The ack was written before the reply, so
    // once the reply is seen the ack must be entry 0.
    EXPECT_EQ(sb.wsReceived().at(0), "{\"ack\":\"" + id + "\"}");
    // When the wait runs out the result is null and nothing is thrown.
    EXPECT_TRUE(sb.waitForWsReply("never", std::chrono::milliseconds(20)).is_null());

    sb.wsClose();
    agent.read(ec);
    // This code means a proper close frame arrived; a connection that was merely dropped would
    // give a different error.
    EXPECT_EQ(ec, websocket::error::closed);
}

}  // namespace
