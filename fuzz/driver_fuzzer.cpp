// libFuzzer target: the ASIO driver against a simulated kernel driver and a host that both
// do what the input says. The input first decides the device (every answer of its
// configuration, refused requests, immediate or pending mapping completion), then a
// sequence of steps: any IASIO slot with arbitrary arguments and null pointers, from the
// fuzzer's thread or from a second host thread running alongside the next step; periods of
// the device's clock; halts, removal, notifications, refusals, layout and ready changes;
// and writes of any value into the kernel's words of the shared transfer header. After the
// sequence the driver is released: every handle, mapping and thread must be gone.
//
// controlPanel is left out: it starts a program.
#include "asio.h"
#include "com_server.h"
#include "nxkd_sim.h"
#include "test_hooks.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

nxsim::Simulator& Sim()
{
    return nxsim::Simulator::Instance();
}

const DWORD kRequests[] = {
    IOCTL_NXKD_GET_DEVICE_INFO,       IOCTL_NXKD_GET_STREAM_LAYOUT,    IOCTL_NXKD_GET_DEVICE_READY,
    IOCTL_NXKD_START_STREAM,          IOCTL_NXKD_STOP_STREAM,          IOCTL_NXKD_RELEASE_BUFFER,
    IOCTL_NXKD_GET_LATENCY_INFO,      IOCTL_NXKD_GET_BUFFER_SIZE_INFO, IOCTL_NXKD_GET_SAMPLE_SIZE,
    IOCTL_NXKD_GET_STREAM_POSITION,   IOCTL_NXKD_MAP_BUFFER,           IOCTL_NXKD_REGISTER_EVENTS,
    IOCTL_NXKD_UNREGISTER_EVENTS,     IOCTL_NXKD_SET_INPUT_OPTION,     IOCTL_NXKD_SET_ASIO_STATUS,
    IOCTL_NXKD_GET_SETTINGS,          IOCTL_NXKD_GET_SAMPLE_RATE,      IOCTL_NXKD_GET_KX_RUNNING,
    IOCTL_NXKD_ASIO_SET_SAMPLE_RATE,  IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, IOCTL_NXKD_ASIO_GET_NOTIFICATION,
    IOCTL_NXKD_ASIO_GET_SAMPLE_RATE,
    // IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE is never refused: each refusal costs a frequency
    // change three seconds of polling, which would only slow the fuzzer down.
};

// The kernel-written words of the transfer header.
LONG TransferBlockHeader::*const kKernelWords[] = {
    &TransferBlockHeader::halted,       &TransferBlockHeader::kernelPeriod, &TransferBlockHeader::clientPeriod,
    &TransferBlockHeader::inReadOffset, &TransferBlockHeader::outWriteOffset, &TransferBlockHeader::inRingSize,
    &TransferBlockHeader::outRingSize,  &TransferBlockHeader::haltAcknowledged, &TransferBlockHeader::headerSize,
};

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "driver_fuzzer: %s\n", what);
        std::abort();
    }
}

nxsim::DeviceConfig Device(FuzzedDataProvider& in)
{
    nxsim::DeviceConfig c;
    c.clock = nxsim::Clock::Manual;
    c.followsRateChange = true;
    c.ready = in.ConsumeBool() ? 1 : in.ConsumeIntegral<LONG>();
    c.sampleRate = in.ConsumeBool() ? 48000u : in.ConsumeIntegral<DWORD>();
    if (in.ConsumeBool()) {
        c.rates.clear();
        const int count = in.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < count; ++i)
            c.rates.push_back(in.ConsumeBool() ? 44100u * in.ConsumeIntegralInRange(1, 8) : in.ConsumeIntegral<DWORD>());
    }
    c.bytesPerSample = in.ConsumeBool() ? 4 : in.ConsumeIntegralInRange<LONG>(-2, 9);
    c.inputs = in.ConsumeIntegralInRange(0, in.ConsumeBool() ? 4 : 255);
    c.outputs = in.ConsumeIntegralInRange(0, in.ConsumeBool() ? 4 : 255);
    if (in.ConsumeBool())
        c.bufferSize = {in.ConsumeIntegral<LONG>(), in.ConsumeIntegral<LONG>(), in.ConsumeIntegral<LONG>(),
                        in.ConsumeIntegral<LONG>()};
    c.inputLatency = in.ConsumeBool() ? 0 : in.ConsumeIntegral<LONG>();
    c.outputLatency = in.ConsumeBool() ? 0 : in.ConsumeIntegral<LONG>();
    c.latencyLevel = in.ConsumeBool() ? 5 : in.ConsumeIntegral<LONG>();
    c.kxRunning = in.ConsumeBool() ? 0 : 1;
    c.loopback = in.ConsumeBool();
    c.completeMapAtOnce = in.ConsumeBool();
    const int refused = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < refused; ++i)
        c.fail.push_back(in.PickValueInArray(kRequests));
    return c;
}

// Host side: the callbacks record nothing; bufferSwitch may call back into the driver.
IASIO* currentDriver = nullptr;
int switchAction = 0;

void BufferSwitch(LONG, ASIOBool)
{
    IASIO* d = currentDriver;
    if (d == nullptr)
        return;
    ASIOSamples samples;
    ASIOTimeStamp stamp;
    LONG a = 0, b = 0;
    switch (switchAction) {
    case 1: d->getSamplePosition(&samples, &stamp); break;
    case 2: d->outputReady(); break;
    case 3: d->getLatencies(&a, &b); break;
    case 4: d->stop(); break;
    case 5: d->disposeBuffers(); break;   // refused inside a switch on the worker thread
    case 6: d->setSampleRate(44100.0); break;
    default: break;
    }
}

LONG asioMessageAnswer = 1;
LONG AsioMessage(LONG selector, LONG value, void*, double*)
{
    if (selector == kAsioSelectorSupported)
        return value == kAsioResetRequest ? asioMessageAnswer : 0;
    return 0;
}

ASIOCallbacks callbacks = {&BufferSwitch, nullptr, &AsioMessage, nullptr};

// A rewrite of one word of the replies to one request code, for the next `times` replies
// (at the device I/O seam, after the simulated kernel driver answered).
struct ReplyRewrite {
    std::atomic<DWORD> code{0};
    std::atomic<DWORD> word{0};
    std::atomic<LONG> value{0};
    std::atomic<int> times{0};
    std::atomic<bool> refuse{false};
};
ReplyRewrite rewrite;

void RewriteReply(DWORD code, void* out, DWORD outSize, BOOL* result, void*)
{
    if (code != rewrite.code.load() || code == IOCTL_NXKD_MAP_BUFFER || rewrite.times.load() <= 0)
        return;
    --rewrite.times;
    if (rewrite.refuse.load()) {
        *result = FALSE;
        SetLastError(ERROR_GEN_FAILURE);
        return;
    }
    const DWORD word = rewrite.word.load();
    if (*result && out != nullptr && (word + 1) * sizeof(LONG) <= outSize)
        std::memcpy(static_cast<BYTE*>(out) + word * sizeof(LONG), &rewrite.value, sizeof(LONG));
}

class Session {
public:
    Session(FuzzedDataProvider& input, IASIO* d) : in(input), driver(d) {}

    void Step()
    {
        const int what = in.ConsumeIntegralInRange(0, 30);
        if (what == 30 && in.remaining_bytes() > 0) {
            // The next host call runs on a second thread while this one makes another.
            std::vector<uint8_t> first = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 16));
            std::thread other([this, first] {
                FuzzedDataProvider sub(first.data(), first.size());
                HostCall(sub, sub.ConsumeIntegralInRange(0, 21));
            });
            HostCall(in, in.ConsumeIntegralInRange(0, 21));
            other.join();
            return;
        }
        if (what <= 21)
            HostCall(in, what);
        else
            Kernel(what - 22);
    }

private:
    void HostCall(FuzzedDataProvider& p, int slot)
    {
        auto maybe = [&p](auto* valid) -> decltype(valid) { return p.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : valid; };
        LONG a = 0, b = 0, c = 0, d = 0;
        switch (slot) {
        case 0: driver->init(nullptr); break;
        case 1: {
            char name[64];
            driver->getDriverName(maybe(name));
            char message[124];
            driver->getErrorMessage(maybe(message));
            driver->getDriverVersion();
            break;
        }
        case 2: driver->start(); break;
        case 3: driver->stop(); break;
        case 4: driver->getChannels(maybe(&a), maybe(&b)); break;
        case 5: driver->getLatencies(maybe(&a), maybe(&b)); break;
        case 6:
            if (driver->getBufferSize(maybe(&a), maybe(&b), maybe(&c), maybe(&d)) == ASE_OK)
                preferred = c;
            break;
        case 7: driver->canSampleRate(Rate(p)); break;
        case 8: {
            ASIOSampleRate rate = 0;
            driver->getSampleRate(maybe(&rate));
            break;
        }
        case 9: driver->setSampleRate(Rate(p)); break;
        case 10: {
            ASIOClockSource clocks[4];
            LONG count = p.ConsumeIntegralInRange<LONG>(-2, 4);
            driver->getClockSources(maybe(clocks), maybe(&count));
            break;
        }
        case 11: driver->setClockSource(p.ConsumeIntegral<LONG>()); break;
        case 12: {
            ASIOSamples samples;
            ASIOTimeStamp stamp;
            driver->getSamplePosition(maybe(&samples), maybe(&stamp));
            break;
        }
        case 13: {
            ASIOChannelInfo info;
            std::memset(&info, 0, sizeof(info));
            info.channel = p.ConsumeBool() ? p.ConsumeIntegralInRange<LONG>(0, 8) : p.ConsumeIntegral<LONG>();
            info.isInput = p.ConsumeIntegral<ASIOBool>();
            driver->getChannelInfo(maybe(&info));
            break;
        }
        case 14:
        case 15: CreateBuffers(p); break;
        case 16: driver->disposeBuffers(); break;
        case 17: {
            alignas(16) BYTE opt[64] = {};
            driver->future(p.ConsumeIntegral<LONG>() % 40, maybe(opt));
            break;
        }
        case 18: driver->outputReady(); break;
        case 19: switchAction = p.ConsumeIntegralInRange(0, 6); break;
        case 20: asioMessageAnswer = p.ConsumeIntegralInRange<LONG>(0, 1); break;
        case 21: Periods(p, p.ConsumeIntegralInRange(1, 70)); break;
        }
    }

    double Rate(FuzzedDataProvider& p)
    {
        switch (p.ConsumeIntegralInRange(0, 3)) {
        case 0: return 48000.0;
        case 1: return 44100.0 * p.ConsumeIntegralInRange(1, 8);
        case 2: return static_cast<double>(p.ConsumeIntegral<DWORD>());
        default: return p.ConsumeFloatingPoint<double>();
        }
    }

    void CreateBuffers(FuzzedDataProvider& p)
    {
        const LONG count = p.ConsumeBool() ? p.ConsumeIntegralInRange<LONG>(0, 8) : p.ConsumeIntegralInRange<LONG>(-4, 600);
        std::vector<ASIOBufferInfo> infos(static_cast<size_t>(count > 0 ? count : 0));
        for (size_t i = 0; i < infos.size(); ++i) {
            infos[i].isInput = p.ConsumeBool() ? ASIOTrue : p.ConsumeIntegral<ASIOBool>();
            infos[i].channelNum = p.ConsumeBool() ? static_cast<LONG>(i / 2) : p.ConsumeIntegral<LONG>();
        }
        const LONG size = p.ConsumeBool() ? preferred : p.ConsumeIntegral<LONG>();
        driver->createBuffers(p.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : infos.data(), count, size,
                              p.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &callbacks);
    }

    // Periods of the device's clock; the worker thread gets a moment to follow them.
    void Periods(FuzzedDataProvider& p, int periods)
    {
        Sim().Advance(1, periods, p.ConsumeIntegralInRange(0, 7) != 0);
        if (Sim().IsStreaming(1))
            Sim().WaitCaughtUp(1, 20);
    }

    void Kernel(int what)
    {
        switch (what) {
        case 0: Sim().Halt(1); break;
        case 1: Sim().Remove(1); break;
        case 2: Sim().Notify(1, in.ConsumeIntegral<DWORD>()); break;
        case 3: Sim().FailRequest(in.PickValueInArray(kRequests), 1, in.ConsumeIntegralInRange(1, 3)); break;
        case 4:
            Sim().SetStreamLayout(1, in.ConsumeIntegralInRange(0, 255), in.ConsumeIntegralInRange(0, 255));
            break;
        case 5: Sim().SetReady(1, in.ConsumeIntegral<LONG>()); break;
        case 6: {
            // The kernel side writes any value into one of its header words.
            BYTE* block = Sim().MappedBlock(1);
            if (block != nullptr) {
                TransferBlockHeader* header = reinterpret_cast<TransferBlockHeader*>(block);
                StoreShared(&(header->*in.PickValueInArray(kKernelWords)),
                            in.ConsumeBool() ? in.ConsumeIntegralInRange<LONG>(-1, 64) : in.ConsumeIntegral<LONG>());
            }
            break;
        }
        case 7: {
            // Any value in any word of the replies to one request code, or a refusal.
            rewrite.times = 0;
            rewrite.code = in.PickValueInArray(kRequests);
            rewrite.word = in.ConsumeIntegralInRange<DWORD>(0, 8);
            rewrite.value = in.ConsumeBool() ? in.ConsumeIntegralInRange<LONG>(-1, 64) : in.ConsumeIntegral<LONG>();
            rewrite.refuse = in.ConsumeIntegralInRange(0, 7) == 0;
            rewrite.times = in.ConsumeIntegralInRange(1, 8);
            break;
        }
        }
    }

    FuzzedDataProvider& in;
    IASIO* driver;
    LONG preferred = 256;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Sim().Reset();
    Sim().AddDevice(1, Device(in));
    switchAction = 0;
    asioMessageAnswer = 1;
    rewrite.times = 0;
    platform_test::SetDeviceReplyFilter(&RewriteReply, nullptr);
    const int handlesBefore = platform_test::LiveHandleCount();
    const int threadsBefore = platform_test::LiveThreadCount();

    IClassFactory* factory = nullptr;
    Check(DllGetClassObject(CLSID_Brixen, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK, "factory");
    IASIO* driver = nullptr;
    Check(factory->CreateInstance(nullptr, CLSID_Brixen, reinterpret_cast<void**>(&driver)) == S_OK, "driver");
    factory->Release();
    currentDriver = driver;
    {
        Session session(in, driver);
        for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps)
            session.Step();
    }
    currentDriver = nullptr;
    Check(driver->Release() == 0, "release");

    Check(Sim().OpenHandles(1) == 0, "a device handle is left open");
    Check(!Sim().IsMapped(1), "the transfer block is still mapped");
    for (int wait = 0; platform_test::LiveThreadCount() != threadsBefore && wait < 5000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Check(platform_test::LiveThreadCount() == threadsBefore, "a thread is left running");
    Check(platform_test::LiveHandleCount() == handlesBefore, "a platform handle is left open");
    Check(DllCanUnloadNow() == S_OK, "a driver object is still alive");
    return 0;
}
