/*
 * Sends one HTTP/1.1 request at a time over a kept TCP stream and turns the answer into an
 * HttpReply. request() connects when Impl holds no stream; a failed write or read, or a reply that
 * ends keep-alive, empties the stream so that the next attempt or call connects anew. The read
 * buffer lives beside the stream because bytes read past one reply belong to the next on the same
 * connection.
 */
#include "http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace zrtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

struct HttpTestClient::Impl {
  asio::io_context ctx;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
};

HttpTestClient::HttpTestClient(uint16_t port, std::string host)
    : impl_(std::make_unique<Impl>()), port_(port), host_(std::move(host)) {}

HttpTestClient::~HttpTestClient() = default;

HttpReply HttpTestClient::request(const std::string& method, const std::string& target, const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->stream) {
      impl_->stream.emplace(impl_->ctx);
      impl_->stream->connect(tcp::endpoint(asio::ip::make_address(host_), port_));
      // Bytes left from the previous connection would otherwise be parsed as the start of this
      // one's reply.
      impl_->buf.clear();
      ++connects_;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // Applied after the defaults, so a caller's value replaces Host or Content-Type.
    for (const auto& [k, v] : headers) {
      if (v.empty()) req.erase(k);
      else req.set(k, v);
    }
    req.body() = body;
    req.prepare_payload();
    // Drops even a Content-Length passed in headers; other methods keep what prepare_payload()
    // settled on.
    if (body.empty() && (method == "GET" || method == "HEAD" || method == "DELETE")) req.erase(http::field::content_length);
    beast::error_code ec;
    http::write(*impl_->stream, req, ec);
    if (ec) {
      impl_->stream.reset();
      continue;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    // A HEAD reply may announce a Content-Length without sending a body, and the parser would wait
    // for those bytes.
    if (method == "HEAD") parser.skip(true);
    http::read(*impl_->stream, impl_->buf, parser, ec);
    if (ec) {
      impl_->stream.reset();
      // A server's closing of an idle connection may show only at this read, so the first attempt
      // is repeated on a new connection. Other errors, and any on the second attempt, are thrown.
      if (attempt == 0 && (ec == http::error::end_of_stream || ec == asio::error::connection_reset)) continue;
      throw beast::system_error(ec);
    }
    auto res = parser.release();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    out.body = std::move(res.body());
    out.keep_alive = res.keep_alive();
    if (!out.keep_alive) impl_->stream.reset();
    return out;
  }
  // Reached when the second attempt failed in its write; a failed second read has thrown above.
  throw std::runtime_error("cannot reach 127.0.0.1:" + std::to_string(port_));
}

}  // namespace zrtest
