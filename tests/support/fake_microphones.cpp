#include "fake_microphones.h"

namespace {

struct CountedRoute : MicrophoneRoute {
    explicit CountedRoute(FakeMicrophones &owner) : owner(owner), born(owner.count_opens()) { ++owner.live_routes; }
    ~CountedRoute() override {
        owner.route_spans.emplace_back(born, owner.count_opens());
        --owner.live_routes;
    }
    FakeMicrophones &owner;
    int born;
};

struct FakeWatch : MicrophoneWatch {
    FakeWatch(std::atomic<int> &live, std::function<void()> forget) : live(live), forget(std::move(forget)) { ++live; }
    ~FakeWatch() override {
        forget();
        --live;
    }
    std::atomic<int> &live;
    std::function<void()> forget;
};

}  // namespace

std::vector<Microphone> FakeMicrophones::_list(AudioBackend &) {
    ++lists;
    if (list_error) throw MicrophoneError(*list_error);
    return plugged;
}

std::unique_ptr<MicrophoneRoute> FakeMicrophones::route(const Microphone &microphone, AudioBackend &) {
    if (route_error) throw MicrophoneError(*route_error);
    routed << microphone.id;
    auto route = std::make_unique<CountedRoute>(*this);
    route->device = route_device;
    return route;
}

std::unique_ptr<MicrophoneWatch> FakeMicrophones::watch(const Microphone &microphone, std::function<void()> lost) {
    watched << microphone.id;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _lost = std::move(lost);
    }
    return std::make_unique<FakeWatch>(live_watches, [this] {
        std::lock_guard<std::mutex> guard(_lock);
        _lost = nullptr;
    });
}

bool FakeMicrophones::unplug_watched() {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_lost) return false;
    _lost();
    return true;
}
