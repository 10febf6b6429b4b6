// WASAPI's default render endpoint in shared mode, event-driven: the only
// code that calls WASAPI or COM. The engine sets the sound thread's own
// wake-up each period, so the thread looks at the stream, and reads its
// clock, as the engine has just moved it on.
//
// Its format is the engine's mix format, where it runs at the tones' rate,
// with the tones' samples converted here (to float or 16-bit, to every
// channel): the engine then mixes them as they are. Elsewhere (a 44.1 kHz
// mix) the engine is asked to convert a mono 16-bit 48 kHz stream itself.
//
// Nothing here may end the process or write a word: every failure is an
// open that fails or a stream that is gone, and the tones fall silent.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

#include "sound_device.h"
#include "tone_timing.h"
#include "wakeup.h"
#include "wasapi_samples.h"
#include "wasapi_timing.h"

namespace {

namespace timing = tone_timing;

template <typename T>
void release(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// Told by Windows when the default endpoint changes; only a flag for the
// sound thread, which moves the tones there between two of them.
class DefaultWatch final : public IMMNotificationClient {
public:
    std::atomic<bool> changed{false};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Owned by the device, which outlives its registration.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == eRender && role == eConsole) {
            changed = true;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

using wasapi_samples::Format;
using wasapi_samples::Sample;

// The mix format's samples, where they are ones this file writes.
bool usable(const WAVEFORMATEX& f, Format* out) {
    WORD tag = f.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        // The subformat's first field is the format tag; the rest is the
        // same for every tag.
        tag = static_cast<WORD>(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat.Data1);
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) {
        out->sample = Sample::kFloat32;
    } else if (tag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16) {
        out->sample = Sample::kInt16;
    } else {
        return false;
    }
    out->channels = f.nChannels;
    return f.nChannels >= 1 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

class WasapiDevice final : public SoundDevice {
public:
    explicit WasapiDevice(const Wakeup& woken) : woken_(woken) {}

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override;
    std::int64_t avail() override;
    HeardAt heard_at() override;
    std::int64_t write(const std::int16_t* frames, std::int64_t count) override;
    std::int64_t recover(std::int64_t) override { return device_status::kFailed; }  // it reports no underrun
    void close() override;
    bool wants_reopen() override { return watch_.changed.load(); }

private:
    bool start_com();

    const Wakeup& woken_;
    bool com_ = false;
    IMMDeviceEnumerator* enumerator_ = nullptr;
    DefaultWatch watch_;
    bool watching_ = false;
    IAudioClient* client_ = nullptr;
    IAudioRenderClient* render_ = nullptr;
    IAudioClock* clock_ = nullptr;
    Format format_;
    std::uint64_t frequency_ = 0;  // the clock's units a second
    std::int64_t buffer_ = 0;
    std::int64_t period_ = 0;
    std::int64_t written_ = 0;  // frames since it opened
    bool started_ = false;
    wasapi_timing::HeardClock heard_;
};

bool WasapiDevice::start_com() {
    if (!com_) {
        // On the sound thread, its only user; never undone, as the thread
        // never ends.
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        com_ = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
    }
    if (com_ && enumerator_ == nullptr) {
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                         reinterpret_cast<void**>(&enumerator_));
    }
    if (enumerator_ != nullptr && !watching_) {
        watching_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(&watch_));
    }
    return enumerator_ != nullptr;
}

bool WasapiDevice::open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) {
    close();
    if (!start_com()) {
        return false;
    }
    watch_.changed = false;  // this open takes the default as it is now
    IMMDevice* endpoint = nullptr;
    if (FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint))) {
        return false;  // none, or the audio service stopped
    }
    const HRESULT activated =
        endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    release(endpoint);
    if (FAILED(activated)) {
        client_ = nullptr;
        return false;
    }
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client_->GetMixFormat(&mix)) || mix == nullptr) {
        close();
        return false;
    }
    WAVEFORMATEX own{};
    const WAVEFORMATEX* asked = mix;
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (mix->nSamplesPerSec != static_cast<DWORD>(timing::kRate) || !usable(*mix, &format_)) {
        own.wFormatTag = WAVE_FORMAT_PCM;
        own.nChannels = 1;
        own.nSamplesPerSec = static_cast<DWORD>(timing::kRate);
        own.wBitsPerSample = 16;
        own.nBlockAlign = 2;
        own.nAvgBytesPerSec = own.nSamplesPerSec * own.nBlockAlign;
        asked = &own;
        format_ = Format{};
        flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    }
    // In 100 ns. The buffer as deep as the player asks, so that a tone goes
    // in whole; the engine's own period sets the events.
    const HRESULT initialized =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_ns / 100, 0, asked, nullptr);
    CoTaskMemFree(mix);
    UINT32 frames = 0;
    REFERENCE_TIME engine_period = 0;
    if (FAILED(initialized) || FAILED(client_->SetEventHandle(static_cast<HANDLE>(woken_.native_handle()))) ||
        FAILED(client_->GetBufferSize(&frames)) || FAILED(client_->GetDevicePeriod(&engine_period, nullptr)) ||
        FAILED(client_->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render_))) ||
        FAILED(client_->GetService(__uuidof(IAudioClock), reinterpret_cast<void**>(&clock_))) ||
        FAILED(clock_->GetFrequency(&frequency_)) || frequency_ == 0) {
        close();
        return false;
    }
    buffer_ = frames;
    period_ = timing::frames_in(engine_period > 0 ? engine_period * 100 : period_ns);
    if (period_ <= 0 || period_ * 2 >= buffer_) {
        period_ = timing::frames_in(period_ns);
    }
    written_ = 0;
    started_ = false;
    heard_.reset();
    got.buffer = buffer_;
    got.period = period_;
    return true;
}

// Every failing call closes the stream: the endpoint gone (unplugged,
// disabled) or the service stopped, it is opened again on the default one.
std::int64_t WasapiDevice::avail() {
    UINT32 padding = 0;
    const HRESULT hr = client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
        return device_status::kFailed;
    }
    return buffer_ - static_cast<std::int64_t>(padding);
}

HeardAt WasapiDevice::heard_at() {
    if (!started_) {
        return HeardAt{};
    }
    UINT64 position = 0;
    UINT64 qpc = 0;  // when it was heard, in 100 ns of the performance counter
    const HRESULT hr = clock_->GetPosition(&position, &qpc);
    if (FAILED(hr)) {
        return HeardAt{};
    }
    return HeardAt{heard_.on_position(position, qpc, frequency_, written_)};
}

std::int64_t WasapiDevice::write(const std::int16_t* frames, std::int64_t count) {
    BYTE* data = nullptr;
    const HRESULT got = render_->GetBuffer(static_cast<UINT32>(count), &data);
    if (got == AUDCLNT_E_BUFFER_TOO_LARGE) {
        return 0;  // no room now
    }
    if (FAILED(got)) {
        return device_status::kFailed;
    }
    wasapi_samples::convert(frames, count, format_, data);
    const HRESULT released = render_->ReleaseBuffer(static_cast<UINT32>(count), 0);
    if (FAILED(released)) {
        return device_status::kFailed;
    }
    written_ += count;
    // It plays once a period is queued, as every device does for the player.
    if (!started_ && written_ >= period_) {
        const HRESULT hr = client_->Start();
        if (FAILED(hr)) {
            return device_status::kFailed;
        }
        started_ = true;
    }
    return count;
}

void WasapiDevice::close() {
    if (client_ != nullptr && started_) {
        client_->Stop();
    }
    started_ = false;
    release(clock_);
    release(render_);
    release(client_);
}

}  // namespace

std::unique_ptr<SoundDevice> make_wasapi_device(const Wakeup& woken) noexcept {
    return std::unique_ptr<SoundDevice>(new (std::nothrow) WasapiDevice(woken));
}
