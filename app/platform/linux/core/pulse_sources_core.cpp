#include "app/platform/linux/core/pulse_sources_core.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr const char *CLIENT_NAME = "Sonavel";

std::string context_error(pa_context *context) { return pa_strerror(pa_context_errno(context)); }

bool is_monitor(const pa_source_info &info) {
    if (info.monitor_of_sink != PA_INVALID_INDEX) return true;
    // PipeWire marks its monitors this way too.
    const char *device_class = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_CLASS);
    return device_class && std::strcmp(device_class, "monitor") == 0;
}

struct Listing {
    std::vector<PulseSource> sources;
    bool done = false;
    std::string error;
};

void on_source(pa_context *context, const pa_source_info *info, int eol, void *user_data) {
    auto *listing = static_cast<Listing *>(user_data);
    if (eol < 0) {
        listing->error = "the sound server did not list its sources: " + context_error(context);
        listing->done = true;
        return;
    }
    if (eol > 0) {
        listing->done = true;
        return;
    }
    if (!info || !info->name || is_monitor(*info)) return;
    const char *description = info->description && *info->description ? info->description : info->name;
    listing->sources.push_back({info->name, description});
}

// A blocking main loop of our own, so the list can be had from any thread
// within a time limit.
class OneShotConnection {
public:
    OneShotConnection() : _loop(pa_mainloop_new()) {
        if (!_loop) throw std::runtime_error("libpulse could not make a main loop");
        _context = pa_context_new(pa_mainloop_get_api(_loop), CLIENT_NAME);
        if (!_context) {
            pa_mainloop_free(_loop);
            throw std::runtime_error("libpulse could not make a context");
        }
    }
    ~OneShotConnection() {
        pa_context_disconnect(_context);
        pa_context_unref(_context);
        pa_mainloop_free(_loop);
    }
    OneShotConnection(const OneShotConnection &) = delete;
    OneShotConnection &operator=(const OneShotConnection &) = delete;

    pa_context *context() const { return _context; }

    // Runs the loop until `done` holds; false when the time was up first.
    template <class Done>
    bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(_loop, static_cast<int>(std::min<long long>(left.count(), 100000))) < 0 ||
                pa_mainloop_poll(_loop) < 0 || pa_mainloop_dispatch(_loop) < 0) {
                throw std::runtime_error("libpulse's main loop failed");
            }
        }
        return true;
    }

private:
    pa_mainloop *_loop;
    pa_context *_context = nullptr;
};

}  // namespace

std::vector<PulseSource> list_pulse_sources(std::chrono::milliseconds answer_wait) {
    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
    OneShotConnection connection;
    pa_context *context = connection.context();
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw std::runtime_error("cannot reach the sound server: " + context_error(context));
    }
    const auto settled = [context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!connection.run_until(settled, deadline)) throw std::runtime_error("the sound server did not answer");
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        throw std::runtime_error("cannot reach the sound server: " + context_error(context));
    }
    Listing listing;
    pa_operation *operation = pa_context_get_source_info_list(context, on_source, &listing);
    if (!operation) throw std::runtime_error("the sound server did not list its sources: " + context_error(context));
    const bool answered = connection.run_until([&listing] { return listing.done; }, deadline);
    // Cancelled first, so a late answer never reaches the listing on our stack.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) throw std::runtime_error("the sound server did not list its sources in time");
    if (!listing.error.empty()) throw std::runtime_error(listing.error);
    return listing.sources;
}

// A server that is busy can refuse a connection for a moment: its queue of
// connections waiting to be accepted is short (seen with seven programs
// connecting together). A watch that gave up then would never tell of a loss.
constexpr int WATCH_CONNECT_ATTEMPTS = 5;
constexpr pa_usec_t WATCH_RECONNECT_DELAY_US = 100 * PA_USEC_PER_MSEC;

struct PulseSourceWatch::State {
    std::string name;
    std::function<void()> lost;
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_time_event *retry = nullptr;
    int attempts = 0;
    uint32_t index = PA_INVALID_INDEX;
    bool connected = false;
    bool fired = false;

    void fire() {
        if (fired) return;
        fired = true;
        lost();
    }

    // A new context each time: a failed one cannot connect again. Runs before
    // the loop's thread starts, then only on it.
    void connect() {
        ++attempts;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), CLIENT_NAME);
        if (!context) return;
        pa_context_set_state_callback(context, &State::on_state, this);
        pa_context_set_subscribe_callback(context, &State::on_event, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connect_later();
    }

    void connect_later() {
        if (retry || attempts >= WATCH_CONNECT_ATTEMPTS) return;
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), WATCH_RECONNECT_DELAY_US);
        retry = api->time_new(api, &when, &State::on_retry, this);
    }

    void forget_context() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    static void on_retry(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *user_data) {
        auto *state = static_cast<State *>(user_data);
        api->time_free(event);
        state->retry = nullptr;
        state->forget_context();
        state->connect();
    }

    static void on_state(pa_context *context, void *user_data) {
        auto *state = static_cast<State *>(user_data);
        const pa_context_state_t now = pa_context_get_state(context);
        if (now == PA_CONTEXT_READY) {
            state->connected = true;
            // Subscribed before asking: a removal after the answer is an event.
            pa_operation *subscribed = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
            if (subscribed) pa_operation_unref(subscribed);
            pa_operation *asked = pa_context_get_source_info_by_name(context, state->name.c_str(), on_info, state);
            if (asked) pa_operation_unref(asked);
        } else if (!PA_CONTEXT_IS_GOOD(now)) {
            if (state->connected) {
                // The server went away, and the capture with it.
                state->fire();
            } else {
                // Not replaced here: libpulse still holds the context while it tells.
                state->connect_later();
            }
        }
    }

    static void on_info(pa_context *, const pa_source_info *info, int eol, void *user_data) {
        auto *state = static_cast<State *>(user_data);
        if (eol < 0) {
            state->fire();  // no such source any more
        } else if (info) {
            state->index = info->index;
        }
    }

    static void on_event(pa_context *, pa_subscription_event_type_t type, uint32_t index, void *user_data) {
        auto *state = static_cast<State *>(user_data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        if (index == state->index) state->fire();
    }
};

PulseSourceWatch::PulseSourceWatch(std::string name, std::function<void()> lost) : _state(std::make_unique<State>()) {
    State &state = *_state;
    state.name = std::move(name);
    state.lost = std::move(lost);
    state.loop = pa_threaded_mainloop_new();
    if (!state.loop) return;
    state.connect();
    pa_threaded_mainloop_start(state.loop);
}

PulseSourceWatch::~PulseSourceWatch() {
    State &state = *_state;
    if (!state.loop) return;
    pa_threaded_mainloop_lock(state.loop);
    if (state.retry) {
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(state.loop);
        api->time_free(state.retry);
        state.retry = nullptr;
    }
    // Our own disconnect is no lost source.
    state.forget_context();
    pa_threaded_mainloop_unlock(state.loop);
    pa_threaded_mainloop_stop(state.loop);
    pa_threaded_mainloop_free(state.loop);
}
