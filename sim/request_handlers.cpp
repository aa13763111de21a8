// One handler per request code, and the dispatch table that maps each code to its handler
// and its record length (the driver's IRP_MJ_DEVICE_CONTROL switch). A handler gets a
// request whose handle, device and lengths request_engine.cpp has checked, answers from the
// device state into the reply, and knows nothing of the transport.
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nxsim {

namespace {

template <typename T>
T ReadRecord(const std::vector<BYTE>& bytes)
{
    T record;
    std::memcpy(&record, bytes.data(), sizeof(T));
    return record;
}

template <typename T>
bool Answer(Request& r, const T& record)
{
    std::memcpy(r.reply.data(), &record, sizeof(T));
    return true;
}

bool Refuse(Request& r, DWORD error)
{
    r.error = error;
    return false;
}

bool RateOffered(const StoredConfig& config, DWORD rate)
{
    const std::uint32_t count = std::min<std::uint32_t>(config.rateCount, kMaxRates);
    return std::find(config.rates, config.rates + count, rate) != config.rates + count;
}

// A new frequency setting. A change reaches the registered ASIO clients, except the handle
// that made it, as a reset request: their buffers and latencies were made for the old
// frequency.
void SetRates(Request& r, DWORD rate)
{
    const bool changed = rate != r.device.rate;
    r.device.rate = rate;
    if (r.device.config.followsRateChange)
        r.device.runningRate = rate;
    if (changed)
        r.driver.Announce(r.handle.number, false, &r.handle, kNotifyResetRequest);
}

// ---- device description ----

// IOCTL_NXKD_GET_DEVICE_READY
bool GetDeviceReady(Request& r) { return Answer(r, NxFlagRecord{r.device.config.ready}); }

// IOCTL_NXKD_GET_CLIENT_ACTIVE
bool GetClientActive(Request& r) { return Answer(r, NxFlagRecord{r.driver.ClientActive(r.handle.number)}); }

// IOCTL_NXKD_GET_KX_RUNNING
bool GetKxRunning(Request& r) { return Answer(r, NxFlagRecord{r.device.config.kxRunning}); }

// IOCTL_NXKD_GET_DEVICE_INFO
bool GetDeviceInfo(Request& r)
{
    NxDeviceInfoRecord info = {};
    int length = std::snprintf(reinterpret_cast<char*>(info.info), sizeof(info.info),
                               "BRIXEN Nxkd2650 simulated device %d", r.handle.number);
    info.length = static_cast<ULONG>(length);
    return Answer(r, info);
}

// IOCTL_NXKD_GET_STREAM_LAYOUT
bool GetStreamLayout(Request& r)
{
    NxStreamLayoutRecord layout = {};
    layout.outputs = static_cast<BYTE>(r.device.config.outputs);
    layout.inputs = static_cast<BYTE>(r.device.config.inputs);
    return Answer(r, layout);
}

// IOCTL_NXKD_GET_SAMPLE_SIZE
bool GetSampleSize(Request& r) { return Answer(r, NxValueRecord{0, r.device.config.bytesPerSample}); }

// IOCTL_NXKD_GET_BUFFER_SIZE_INFO
bool GetBufferSizeInfo(Request& r) { return Answer(r, r.device.config.bufferSize); }

// IOCTL_NXKD_GET_LATENCY_INFO
bool GetLatencyInfo(Request& r)
{
    return Answer(r, NxLatencyRecord{0, r.device.config.inputLatency, r.device.config.outputLatency});
}

// IOCTL_NXKD_SET_INPUT_OPTION
bool SetInputOption(Request& r)
{
    r.device.inputOption = ReadRecord<NxValueRecord>(r.reply).value;
    return true;
}

// IOCTL_NXKD_GET_CLOCK_STATUS
bool GetClockStatus(Request& r)
{
    NxClockStatusRecord record = {};
    record.runningRate = static_cast<LONG>(r.device.runningRate);
    record.rateSetting = static_cast<LONG>(r.device.rate);
    record.externalClock = r.device.config.externalClock;
    record.clockLocked = r.device.config.clockLocked;
    return Answer(r, record);
}

// ---- the settings record ----

// IOCTL_NXKD_GET_SETTINGS
bool GetSettings(Request& r)
{
    NxSettingsRecord settings = r.device.settings;
    settings.status = 1;
    return Answer(r, settings);
}

// IOCTL_NXKD_SET_SETTINGS
bool SetSettings(Request& r)
{
    NxSettingsRecord settings = ReadRecord<NxSettingsRecord>(r.reply);
    settings.status = 0;
    // A new record reaches the registered ASIO clients as a notification that needs no
    // action: the ASIO driver reads the latency level again at its next createBuffers, and
    // a running stream keeps the buffers it has.
    const bool changed = std::memcmp(&settings, &r.device.settings, sizeof(settings)) != 0;
    r.device.settings = settings;
    if (changed)
        r.driver.Announce(r.handle.number, false, &r.handle, kNotifyNoAction);
    settings.status = r.device.config.verdict;
    return Answer(r, settings);
}

// ---- sampling frequencies ----

// IOCTL_NXKD_GET_SAMPLE_RATE, IOCTL_NXKD_ASIO_GET_SAMPLE_RATE
bool GetSampleRate(Request& r) { return Answer(r, NxValueRecord{0, static_cast<LONG>(r.device.rate)}); }

// IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE
bool GetCurrentSampleRate(Request& r) { return Answer(r, NxValueRecord{0, static_cast<LONG>(r.device.runningRate)}); }

// IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE
bool AsioCanSampleRate(Request& r)
{
    NxRateRecord record = ReadRecord<NxRateRecord>(r.reply);
    const DWORD asked = static_cast<DWORD>(record.rate);
    if (!RateOffered(r.device.config, asked))
        record.rate = asked != r.device.rate ? static_cast<LONG>(r.device.rate) : 0;
    return Answer(r, record);
}

// IOCTL_NXKD_ASIO_SET_SAMPLE_RATE
bool AsioSetSampleRate(Request& r)
{
    NxRateRecord record = ReadRecord<NxRateRecord>(r.reply);
    if (!RateOffered(r.device.config, static_cast<DWORD>(record.rate)))
        return Refuse(r, ERROR_INVALID_PARAMETER);
    SetRates(r, static_cast<DWORD>(record.rate));
    return true;
}

// IOCTL_NXKD_SET_SAMPLE_RATE
bool SetSampleRate(Request& r)
{
    NxValueRecord record = ReadRecord<NxValueRecord>(r.reply);
    if (!RateOffered(r.device.config, static_cast<DWORD>(record.value)))
        return Refuse(r, ERROR_INVALID_PARAMETER);
    SetRates(r, static_cast<DWORD>(record.value));
    return true;
}

// IOCTL_NXKD_QUERY_SAMPLE_RATE
bool QuerySampleRate(Request& r)
{
    NxRateRecord record = ReadRecord<NxRateRecord>(r.reply);
    record.flag = RateOffered(r.device.config, static_cast<DWORD>(record.rate)) ? 1 : 0;
    return Answer(r, record);
}

// ---- ASIO clients ----

// IOCTL_NXKD_SET_ASIO_STATUS
bool SetAsioStatus(Request& r)
{
    StoredClient* client = r.driver.ClientOf(r.handle, true);
    if (client == nullptr)
        return Refuse(r, ERROR_NOT_ENOUGH_MEMORY);
    client->status = ReadRecord<NxAsioStatusRecord>(r.reply);
    client->hasStatus = 1;
    client->statusOrder = r.driver.store->header.nextStatusOrder++;
    return true;
}

// IOCTL_NXKD_GET_ASIO_STATUS
bool GetAsioStatus(Request& r)
{
    NxAsioStatusRecord status = {};
    r.driver.NewestStatus(r.handle.number, &status);
    status.reserved0 = 0;
    return Answer(r, status);
}

// IOCTL_NXKD_REGISTER_EVENTS
bool RegisterEvents(Request& r)
{
    NxEventRegistration record = ReadRecord<NxEventRegistration>(r.reply);
    r.handle.registered = true;
    r.handle.messageEvent = record.messageEvent;
    r.handle.removalEvent = record.removalEvent;
    // Kept in the store too: the mark of an active client, and the events that other
    // processes' announcements reach.
    if (StoredClient* client = r.driver.ClientOf(r.handle, true)) {
        client->registered = 1;
        client->messageEvent = record.messageEvent;
        client->removalEvent = record.removalEvent;
        client->eventPid = r.handle.pid;
    }
    return true;
}

// IOCTL_NXKD_UNREGISTER_EVENTS
bool UnregisterEvents(Request& r)
{
    r.handle.registered = false;
    r.handle.messageEvent = 0;
    r.handle.removalEvent = 0;
    if (StoredClient* client = r.driver.ClientOf(r.handle, false)) {
        client->registered = 0;
        client->messageEvent = 0;
        client->removalEvent = 0;
        client->pendingMessage = 0;
        client->pendingRemoval = 0;
        Driver::FreeIfIdle(client);
    }
    return true;
}

// IOCTL_NXKD_ASIO_GET_NOTIFICATION
bool AsioGetNotification(Request& r)
{
    DWORD flags = r.device.notifyFlags;
    r.device.notifyFlags = 0;
    if (StoredClient* client = r.driver.ClientOf(r.handle, false)) {
        flags |= client->notifyFlags;
        client->notifyFlags = 0;
    }
    return Answer(r, NxValueRecord{0, static_cast<LONG>(flags)});
}

// ---- streaming ----

// IOCTL_NXKD_MAP_BUFFER: kept pending until IOCTL_NXKD_RELEASE_BUFFER (or completed at once
// when the device is configured so); the period clock uses the block in between.
bool MapBuffer(Request& r)
{
    NxMapBufferRecord input = ReadRecord<NxMapBufferRecord>(r.reply);
    const StoredConfig& c = r.device.config;
    HandleContext& h = r.handle;
    // 64-bit arithmetic with the period checked against the block before it is multiplied
    // further, so no layout can wrap the length check.
    const std::uint64_t channels = static_cast<std::uint64_t>(c.inputs) + static_cast<std::uint64_t>(c.outputs);
    const std::uint64_t periodBytes = static_cast<std::uint64_t>(input.periodFrames > 0 ? input.periodFrames : 0) *
                                      static_cast<std::uint64_t>(c.bytesPerSample > 0 ? c.bytesPerSample : 0);
    const bool fits = periodBytes <= r.outSize && kTransferHeaderSize + periodBytes * channels * kRingPeriods <= r.outSize;
    if (r.mapping == nullptr || r.out == nullptr || h.mapped || input.periodFrames <= 0 || c.bytesPerSample < 0 ||
        static_cast<std::int64_t>(input.ringFrames) != static_cast<std::int64_t>(input.periodFrames) * kRingPeriods ||
        !fits)
        return Refuse(r, ERROR_INVALID_PARAMETER);
    h.mapped = true;
    h.map.request = r.mapping;
    h.map.periodFrames = input.periodFrames;
    h.map.length = r.outSize;
    h.map.periodBytes = static_cast<size_t>(periodBytes);
    h.map.inputs = c.inputs;
    h.map.outputs = c.outputs;
    h.map.playback.assign(static_cast<size_t>(periodBytes) * static_cast<size_t>(c.outputs), 0);
    h.map.capture.assign(static_cast<size_t>(periodBytes), 0);
    // Completed at once, the block stays in use until the release all the same.
    if (c.completeMapAtOnce)
        return true;
    return Refuse(r, ERROR_IO_PENDING);
}

// IOCTL_NXKD_RELEASE_BUFFER
bool ReleaseBuffer(Request& r)
{
    r.driver.CompleteMap(&r.handle, MappingRequest::End::Released);
    return true;
}

// IOCTL_NXKD_START_STREAM
bool StartStream(Request& r)
{
    NxStartStreamRecord record = ReadRecord<NxStartStreamRecord>(r.reply);
    Driver& driver = r.driver;
    const int number = r.handle.number;
    LocalDevice& l = driver.local[number];
    l.marked = true;
    l.halted = false;
    l.period = 0;
    for (HandleContext* mapped : driver.handles) {
        if (mapped->mapped && driver.BelongsTo(*mapped, number))
            mapped->map.request->StoreWord(offsetof(TransferBlockHeader, kernelPeriod), 0);
    }
    if (record.mainFlag == 1 && WireToHandle(record.periodEvent) != nullptr)
        driver.StartClock(number, record.periodEvent, r.handle.pid, &r.handle);
    return true;
}

// IOCTL_NXKD_STOP_STREAM
bool StopStream(Request& r)
{
    NxStopStreamRecord record = ReadRecord<NxStopStreamRecord>(r.reply);
    r.driver.local[r.handle.number].marked = false;
    if (record.mainFlag == 1)
        r.driver.StopClock(r.handle.number);
    return true;
}

// IOCTL_NXKD_GET_STREAM_POSITION
bool GetStreamPosition(Request& r)
{
    NxStreamPositionRecord record = ReadRecord<NxStreamPositionRecord>(r.reply);
    const LocalDevice& l = r.driver.local[r.handle.number];
    record.kernelTimeMs = l.periodTimeMs;
    record.kernelPeriod = static_cast<ULONG>(l.period);
    return Answer(r, record);
}

// The dispatch table, in the order of the codes.
const DispatchEntry kDispatchTable[] = {
    {IOCTL_NXKD_GET_DEVICE_INFO, sizeof(NxDeviceInfoRecord), GetDeviceInfo},
    {IOCTL_NXKD_GET_STREAM_LAYOUT, sizeof(NxStreamLayoutRecord), GetStreamLayout},
    {IOCTL_NXKD_GET_DEVICE_READY, sizeof(NxFlagRecord), GetDeviceReady},
    {IOCTL_NXKD_START_STREAM, sizeof(NxStartStreamRecord), StartStream},
    {IOCTL_NXKD_STOP_STREAM, sizeof(NxStopStreamRecord), StopStream},
    {IOCTL_NXKD_RELEASE_BUFFER, 0, ReleaseBuffer},
    {IOCTL_NXKD_GET_LATENCY_INFO, sizeof(NxLatencyRecord), GetLatencyInfo},
    {IOCTL_NXKD_GET_BUFFER_SIZE_INFO, sizeof(NxBufferSizeRecord), GetBufferSizeInfo},
    {IOCTL_NXKD_GET_SAMPLE_SIZE, sizeof(NxValueRecord), GetSampleSize},
    {IOCTL_NXKD_GET_STREAM_POSITION, sizeof(NxStreamPositionRecord), GetStreamPosition},
    {IOCTL_NXKD_MAP_BUFFER, sizeof(NxMapBufferRecord), MapBuffer},  // input only; the block is checked apart
    {IOCTL_NXKD_REGISTER_EVENTS, sizeof(NxEventRegistration), RegisterEvents},
    {IOCTL_NXKD_UNREGISTER_EVENTS, sizeof(NxEventRegistration), UnregisterEvents},
    {IOCTL_NXKD_SET_INPUT_OPTION, sizeof(NxValueRecord), SetInputOption},
    {IOCTL_NXKD_SET_ASIO_STATUS, sizeof(NxAsioStatusRecord), SetAsioStatus},
    {IOCTL_NXKD_GET_ASIO_STATUS, sizeof(NxAsioStatusRecord), GetAsioStatus},
    {IOCTL_NXKD_GET_SETTINGS, sizeof(NxSettingsRecord), GetSettings},
    {IOCTL_NXKD_SET_SETTINGS, sizeof(NxSettingsRecord), SetSettings},
    {IOCTL_NXKD_GET_CLIENT_ACTIVE, sizeof(NxFlagRecord), GetClientActive},
    {IOCTL_NXKD_GET_SAMPLE_RATE, sizeof(NxValueRecord), GetSampleRate},
    {IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, sizeof(NxValueRecord), GetCurrentSampleRate},
    {IOCTL_NXKD_SET_SAMPLE_RATE, sizeof(NxValueRecord), SetSampleRate},
    {IOCTL_NXKD_QUERY_SAMPLE_RATE, sizeof(NxRateRecord), QuerySampleRate},
    {IOCTL_NXKD_GET_CLOCK_STATUS, sizeof(NxClockStatusRecord), GetClockStatus},
    {IOCTL_NXKD_GET_KX_RUNNING, sizeof(NxFlagRecord), GetKxRunning},
    {IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, sizeof(NxRateRecord), AsioSetSampleRate},
    {IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, sizeof(NxRateRecord), AsioCanSampleRate},
    {IOCTL_NXKD_ASIO_GET_NOTIFICATION, sizeof(NxValueRecord), AsioGetNotification},
    {IOCTL_NXKD_ASIO_GET_SAMPLE_RATE, sizeof(NxValueRecord), GetSampleRate},
};

}  // namespace

const DispatchEntry* FindDispatchEntry(DWORD code)
{
    for (const DispatchEntry& entry : kDispatchTable) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

}  // namespace nxsim
