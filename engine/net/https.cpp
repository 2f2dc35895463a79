#include "engine/net/https.h"

#include "engine/base/rate.h"
#include "engine/errors/failure.h"
#include "engine/errors/network.h"
#include "engine/net/internal/curl.h"
#include "engine/net/internal/request.h"
#include "engine/net/object.h"
#include "engine/net/received.h"
#include "engine/net/spool.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using curl::check;
using curl::Easy;
using curl::Multi;
using curl::set;

constexpr long streamBuffer = 16L * 1024; // bytes

// How far back a host's pace counts, and the least time it is taken over.
constexpr std::chrono::seconds paceSpan{2};
constexpr std::chrono::milliseconds paceFloor{200};

// Every transfer of the window on one multi handle, whose connection cache keeps the channel's
// connections (and their TLS sessions) alive from one transfer to the next. A connection that
// the server closed between requests (an answer with "Connection: close", an idle timeout) is
// replaced by libcurl with a new one; a request sent on a reused connection that turns out dead
// is sent again on another. But libcurl (7.88) judges a kept connection alive when a one-byte
// peek at its socket finds anything, and a server that closes an idle TLS connection first sends
// close_notify (nginx at its keepalive_timeout does): libcurl takes such a connection, the
// request dies, and libcurl sends it again on the next connection it keeps, just as dead when
// the connections idled alike. After five it gives up, though the request never reached the
// server; resend() then sends it on a new connection.
class Https final : public Transport {
  public:
    Https(const std::vector<Channel>& hosts, int connections, int streams, std::int64_t rate)
        : multi_(curl::multi()), multiplexed_(streams > 1) {
        for (const Channel& channel : hosts)
            hosts_.push_back(Host{channel});
        if (rate > 0)
            bucket_.emplace(rate);
        // Several connections rather than all streams on one: over a long round trip one TCP
        // flow is held back by its congestion control and by every loss, and the flows of separate
        // connections are not. Each connection carries a few streams, so that it never idles
        // for the round trip between one body and the next request (bench/wan/README.md).
        set(multi_.get(), CURLMOPT_PIPELINING,
            static_cast<long>(multiplexed_ ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING));
        if (multiplexed_)
            set(multi_.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(streams));
        // The bounds are the transport's, whatever the number of hosts: their connections together
        // are as many as one host's.
        set(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
        set(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
        set(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    }

    ~Https() override {
        for (auto& [id, running] : running_)
            curl_multi_remove_handle(multi_.get(), running.easy.get());
    }

    void start(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
               Reach reach) override {
        launch(id, name, size, std::move(spool), reach, choose(), nullptr);
    }

    bool refuse(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
                Reach reach) override {
        const auto served = servedBy_.find(id);
        if (served == servedBy_.end() || !another(served->second))
            return false;
        const std::size_t host = served->second;
        servedBy_.erase(served);
        drop(host);
        if (spool)
            spool.clear();
        launch(id, name, size, std::move(spool), reach, choose(),
               std::make_exception_ptr(Failure(Failure::verification)));
        return true;
    }

    void abandon(std::size_t id) override {
        const auto found = running_.find(id);
        if (found == running_.end())
            return;
        // Removing a transfer under way closes its connection; the handle is not reused.
        curl_multi_remove_handle(multi_.get(), found->second.easy.get());
        --hosts_[found->second.host].running;
        running_.erase(found);
        servedBy_.erase(id);
    }

    std::vector<Ended> poll(std::chrono::milliseconds wait) override {
        resume();
        int active = 0;
        check(curl_multi_perform(multi_.get(), &active));
        measure();
        std::vector<Ended> ended = collect();
        if (!ended.empty())
            return ended;
        // Transfers paused for the rate go on as soon as the bucket has room again.
        if (bucket_ && paused())
            wait = std::min(wait, std::max(bucket_->wait(), std::chrono::milliseconds(1)));
        // A body that stalls is ended at its timeout, not at the next look after it.
        for (const auto& [id, running] : running_)
            if (const auto left = running.request->idleLeft())
                wait = std::min(wait, *left);
        check(curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr));
        resume();
        check(curl_multi_perform(multi_.get(), &active));
        measure();
        return collect();
    }

    void wake() override { curl_multi_wakeup(multi_.get()); }

    // libcurl takes the new figure for the streams it places from now on, and keeps within the
    // limit the server announced for its connections as it always does.
    void widen(int streams) override {
        if (multiplexed_)
            set(multi_.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(streams));
    }

    std::int64_t received(std::size_t id) const override {
        const auto found = running_.find(id);
        return found == running_.end() ? 0 : found->second.request->size();
    }

    std::optional<std::chrono::microseconds> roundTrip() const override { return trip_; }

  private:
    struct Running {
        Easy easy;
        std::unique_ptr<Request> request; // destroyed before easy: it clears its pointers there
        bool stream = false;              // a stream of an HTTP/2 connection
        bool resent = false;              // sent once more, unanswered the first time
        std::size_t host = 0;             // in hosts_
        std::string name;                 // start()'s, for a start on another host
        std::int64_t size = 0;
        Reach reach = Reach::unknown;
        std::int64_t counted = 0;  // bytes received that its host's pace has counted
        std::exception_ptr failed; // what a host passed over since failed it with
    };

    // One host of the channel, as the transport has found it.
    struct Host {
        Channel channel;
        bool failed = false;            // passed over for the transport's life
        std::size_t running = 0;        // transfers under way from it
        Rate pace{paceSpan, paceFloor}; // the bytes its transfers received
    };

    // Sets up the GET of name from host as transfer id. failed: what an earlier host failed it
    // with, reported in place of this host's own failure.
    void launch(std::size_t id, const std::string& name, std::int64_t size, SpoolFile spool,
                Reach reach, std::size_t host, std::exception_ptr failed) {
        // Near the channel one connection receives a body as fast as the line allows, and
        // HTTP/1.1 costs less per byte than streams, which only help where round trips are long.
        const bool stream = multiplexed_ && reach != Reach::near;
        const bool far = reach == Reach::far;
        Easy easy = reuse();
        auto request = std::make_unique<Request>(easy.get(), hosts_[host].channel, name,
                                                 std::stop_token(), std::move(spool),
                                                 bucket_ ? &*bucket_ : nullptr, nullptr, size);
        set(easy.get(), CURLOPT_HTTP_VERSION,
            static_cast<long>(stream ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
        // A stream of a connection under way rather than a new connection beside it, once the
        // channel has answered: the first transfers, one for each connection, open their
        // connections side by side instead of waiting for the first to say whether it takes
        // streams.
        set(easy.get(), CURLOPT_PIPEWAIT, stream && far ? 1L : 0L);
        // A stream's data comes in frames of a few KiB, so a small buffer gathers as many per
        // call; each transfer under way holds one, and a deep window has up to 256 under way
        // (bench/README.md, "The figures behind the code"). The first transfers, before the channel
        // is known to be far, keep the large one that suits HTTP/1.1.
        if (stream && far)
            set(easy.get(), CURLOPT_BUFFERSIZE, streamBuffer);
        set(easy.get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(id));
        check(curl_multi_add_handle(multi_.get(), easy.get()));
        ++hosts_[host].running;
        running_.emplace(id, Running{std::move(easy), std::move(request), stream, false, host, name,
                                     size, reach, 0, std::move(failed)});
    }

    // The host a new transfer should go to: of those not passed over, a host not measured yet
    // with nothing under way at once, in the order of preference; otherwise the one where the
    // transfer should end soonest, its transfers under way and this one shared at the pace it
    // delivered (a host not measured counted as fast as the fastest). The first of equals.
    std::size_t choose() {
        const auto now = std::chrono::steady_clock::now();
        std::int64_t fastest = 1;
        for (Host& host : hosts_)
            if (!host.failed)
                fastest = std::max(fastest, host.pace.perSecond(now));
        std::size_t best = 0;
        double soonest = std::numeric_limits<double>::infinity();
        for (std::size_t h = 0; h < hosts_.size(); ++h) {
            Host& host = hosts_[h];
            if (host.failed)
                continue;
            const std::int64_t pace = host.pace.perSecond(now);
            if (pace == 0 && host.running == 0)
                return h;
            const double end = static_cast<double>(host.running + 1) /
                               static_cast<double>(pace > 0 ? pace : fastest);
            if (end < soonest) {
                soonest = end;
                best = h;
            }
        }
        return best;
    }

    // Whether a host besides host is not passed over.
    [[nodiscard]] bool another(std::size_t host) const {
        for (std::size_t h = 0; h < hosts_.size(); ++h)
            if (h != host && !hosts_[h].failed)
                return true;
        return false;
    }

    // Passes host over, and starts every transfer under way from it again on another: what it
    // sends next is no more to be trusted than what it sent. Only while another is left.
    void drop(std::size_t host) {
        hosts_[host].failed = true;
        std::vector<std::size_t> moving;
        for (const auto& [id, running] : running_)
            if (running.host == host)
                moving.push_back(id);
        for (const std::size_t id : moving)
            again(running_.find(id), nullptr, {}, false);
    }

    // Ends the transfer at found and starts it from the start on the host choose() gives, with
    // failed (or what it failed with before) to report should that host fail it too. spool: the
    // file of a body it received whole, when spooled; otherwise the request's own is taken.
    // ended: curl had ended it; a handle removed under way is not reused, as in abandon().
    void again(std::map<std::size_t, Running>::iterator found, std::exception_ptr failed,
               SpoolFile spool, bool ended) {
        Running& running = found->second;
        curl_multi_remove_handle(multi_.get(), running.easy.get());
        --hosts_[running.host].running;
        if (!spool)
            spool = running.request->release();
        if (spool)
            spool.clear();
        const std::size_t id = found->first;
        std::string name = std::move(running.name);
        const std::int64_t size = running.size;
        const Reach reach = running.reach;
        if (running.failed)
            failed = running.failed;
        Easy easy = std::move(running.easy);
        const bool stream = running.stream;
        running_.erase(found);
        if (!stream && ended)
            idle_.push_back(std::move(easy));
        launch(id, name, size, std::move(spool), reach, choose(), std::move(failed));
    }

    // What the transfers under way have received since their hosts' paces last counted.
    void account() {
        if (hosts_.size() < 2)
            return;
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, running] : running_) {
            const std::int64_t size = running.request->size();
            if (size > running.counted) {
                hosts_[running.host].pace.add(now, size - running.counted);
                running.counted = size;
            }
        }
    }

    // Sends a transfer's request once more, on a connection of its own, when the connections it
    // went out on ended before any answer came and libcurl gave up sending it again: false for
    // any other end. Beside the idle connections of the class comment, a server that ends a
    // connection after its keepalive_requests refuses the HTTP/2 streams opened on it beyond
    // them unanswered (its GOAWAY); libcurl sends each again on another connection, which the
    // server is just as likely to be ending when every connection carries several streams, and
    // after five gives up. The server never saw the request, so this is not a second try of one
    // it failed: the new connection carries it first, within any limit a server has.
    bool resend(Running& running, CURLcode code) {
        if (running.resent || !unanswered(running, code))
            return false;
        curl_multi_remove_handle(multi_.get(), running.easy.get());
        running.resent = true;
        running.request->again();
        set(running.easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        check(curl_multi_add_handle(multi_.get(), running.easy.get()));
        return true;
    }

    // Whether running ended with code before any byte of an answer came: its connection broke,
    // or was ended under it.
    static bool unanswered(const Running& running, CURLcode code) {
        if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING &&
            code != CURLE_HTTP2 && code != CURLE_HTTP2_STREAM)
            return false;
        long status = 0;
        curl_easy_getinfo(running.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        long header = 0; // bytes of the answer's header
        curl_easy_getinfo(running.easy.get(), CURLINFO_HEADER_SIZE, &header);
        return status == 0 && header == 0 && running.request->size() == 0;
    }

    // The first bytes of the transfers under way, for roundTrip(), and each host's pace.
    void measure() {
        account();
        for (const auto& [id, running] : running_)
            if (const auto trip = running.request->firstByte(); trip && (!trip_ || *trip < *trip_))
                trip_ = trip;
    }

    [[nodiscard]] bool paused() const {
        for (const auto& [id, running] : running_)
            if (running.request->paused())
                return true;
        return false;
    }

    // Lets the transfers paused for the rate go on, while the bucket has room; curl hands each
    // its held piece again at once, which may pause it anew.
    void resume() {
        if (!bucket_)
            return;
        for (auto& [id, running] : running_) {
            if (!running.request->paused() || bucket_->wait().count() > 0)
                continue;
            running.request->resume();
            curl_easy_pause(running.easy.get(), CURLPAUSE_CONT);
        }
    }

    // A handle of an ended transfer, reset, or a new one.
    Easy reuse() {
        if (!idle_.empty()) {
            Easy easy = std::move(idle_.back());
            idle_.pop_back();
            curl_easy_reset(easy.get());
            return easy;
        }
        return curl::easy();
    }

    std::vector<Ended> collect() {
        std::vector<Ended> ended;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            void* data = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
            const auto id = reinterpret_cast<std::size_t>(data);
            const CURLcode code = message->data.result;
            const auto found = running_.find(id);
            if (found == running_.end())
                continue;
            if (resend(found->second, code))
                continue;
            Ended end;
            end.id = id;
            // Whether the host is at fault: the answer was not the object's, or none came.
            bool host = false;
            try {
                end.body = found->second.request->finish(code);
                const std::string_view named = namedDigest(found->second.name);
                host = hosts_.size() > 1 && !named.empty() && end.body.digest() != named;
            } catch (const NetworkError&) {
                host = true;
                end.error = std::current_exception();
            } catch (const Failure&) {
                host = true;
                end.error = std::current_exception();
            } catch (...) {
                // Carried to the window, which hands it to the run in the names' order.
                end.error = std::current_exception();
            }
            if (host && another(found->second.host)) {
                const std::exception_ptr failed =
                    end.error ? end.error : std::make_exception_ptr(Failure(Failure::verification));
                const std::size_t from = found->second.host;
                hosts_[from].failed = true;
                again(found, failed, end.body.release(), true);
                drop(from);
                continue;
            }
            if (end.error && found->second.failed)
                end.error = found->second.failed;
            if (!end.error && hosts_.size() > 1)
                servedBy_[id] = found->second.host;
            --hosts_[found->second.host].running;
            curl_multi_remove_handle(multi_.get(), found->second.easy.get());
            Easy easy = std::move(found->second.easy);
            const bool stream = found->second.stream;
            running_.erase(found);
            // A handle that carried a stream is not reset for another: libcurl refuses some of
            // its options afterwards (the receive buffer's size), so it goes, and the next
            // transfer gets a new one.
            if (!stream)
                idle_.push_back(std::move(easy));
            ended.push_back(std::move(end));
        }
        return ended;
    }

    std::vector<Host> hosts_; // in the order of preference
    Multi multi_;
    const bool multiplexed_; // HTTP/2 streams, several to a connection
    std::map<std::size_t, Running> running_;
    std::vector<Easy> idle_;
    std::optional<Bucket> bucket_; // the rate of all transfers together, when limited
    std::optional<std::chrono::microseconds> trip_; // see roundTrip()
    // The host that sent each body handed out, while several serve: for refuse().
    std::map<std::size_t, std::size_t> servedBy_;
};

} // namespace

std::unique_ptr<Transport> https(const std::vector<Channel>& hosts, int connections, int streams,
                                 std::int64_t rate) {
    if (hosts.empty())
        throw std::invalid_argument("https: no host");
    curlGlobal();
    return std::make_unique<Https>(hosts, connections, streams, rate);
}

std::unique_ptr<Transport> https(const Channel& channel, int connections, int streams,
                                 std::int64_t rate) {
    return https(std::vector<Channel>{channel}, connections, streams, rate);
}

} // namespace velmora
