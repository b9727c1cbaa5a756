// The development server's chunk endpoints over real HTTP: downloads served
// in digested chunks (204 until bytes arrive), uploads checked chunk by chunk
// and resumable, cancellation.

#include "support/dev_server_fixture.h"
#include "support/file_digests.h"

#include <future>

namespace obrisk::test {
namespace {
namespace json = boost::json;
using std::chrono::milliseconds;

// Gives deterministic bytes that vary with the offset, zero bytes included, so bodies are binary.
// For example, i = 7 gives 7*131 + 1 = 918, and 918 & 0xff = 150.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// An empty wait leaves the parameter off. Wait "0" makes a request for bytes not yet available
// answer 204 at once.
std::string dataPath(const std::string& transferId, std::uint64_t offset, std::string wait = {}) {
    std::string path = "/api/agent/transfers/" + transferId + "/data?offset=" + std::to_string(offset);
    return wait.empty() ? path : path + "&wait=" + wait;
}

using DevServerTransfers = PairedDeviceTest;

TEST_F(DevServerTransfers, DownloadIsServedInChunksWithTheirDigests) {
    const std::string bytes = pattern(2500);
    // 2500 bytes in chunks of 1000 give chunks of 1000, 1000 and 500 bytes.
    const std::string id = server.addDownload(bytes, 1000);

    std::string received;
    std::vector<std::size_t> sizes;
    // Each request asks from the byte count received so far: offsets 0, 1000 and 2000, and the
    // loop ends at 2500.
    while (received.size() < bytes.size()) {
        auto res = agent().get(dataPath(id, received.size(), "0"));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
        // The header holds the SHA-256 of this chunk's body alone, in the same form that sha256()
        // yields.
        EXPECT_EQ(res->get_header_value("x-chunk-sha256"), sha256(res->body));
        sizes.push_back(res->body.size());
        received += res->body;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(server.transfer(id)->chunkRequests, 3);

    // Any offset may be asked for again; past the end is an error.
    auto again = agent().get(dataPath(id, 1500));
    // Offset 1500 lies in the middle of a chunk, and the answer still runs 1000 bytes from there
    // rather than stopping at the chunk boundary.
    EXPECT_EQ(again->body, bytes.substr(1500, 1000));
    // Offset 2500 equals the file size, so no byte is left to serve and the answer is 400. An
    // unknown transfer id gives 404.
    EXPECT_EQ(agent().get(dataPath(id, 2500))->status, 400);
    EXPECT_EQ(agent().get(dataPath("tr-unknown", 0))->status, 404);
}

TEST_F(DevServerTransfers, DownloadAnswers204UntilTheBytesArrive) {
    const std::string bytes = pattern(300);
    // The third argument leaves only the first 100 of the 300 bytes available, as the first answer
    // shows.
    const std::string id = server.addDownload(bytes, 1000, 100);

    auto res = agent().get(dataPath(id, 0, "0"));
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->body, bytes.substr(0, 100));  // only what is there
    EXPECT_EQ(agent().get(dataPath(id, 100, "0"))->status, 204);
    auto started = devserver::Clock::now();
    // Wait "1" holds the request for about a second before answering 204. The 900 ms bound leaves
    // room for timer slack.
    res = agent().get(dataPath(id, 100, "1"));
    EXPECT_EQ(res->status, 204);
    EXPECT_TRUE(res->body.empty());
    EXPECT_GE(devserver::Clock::now() - started, milliseconds(900));

    // A held request returns as soon as the rest arrives.
    auto held = std::async(std::launch::async, [&] { return agent().get(dataPath(id, 100, "20")); });
    // Four chunk requests so far: offset 0, offset 100 twice, and the held one. holding() == 1
    // shows the request is parked before the bytes are released, so the test checks a wake-up and
    // not a race.
    ASSERT_TRUE(server.waitFor([&] { return server.transfer(id)->chunkRequests == 4 && server.holding() == 1; },
                               milliseconds(5000)));
    started = devserver::Clock::now();
    server.makeAvailable(id);
    res = held.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The remaining 200 bytes fit within the 1000-byte chunk size, so they come back as one chunk.
    EXPECT_EQ(res->body, bytes.substr(100));
    EXPECT_EQ(res->get_header_value("x-chunk-sha256"), sha256(bytes.substr(100)));
    // Three seconds is far short of the 20-second hold, so it was the arrival of the bytes that
    // ended the wait.
    EXPECT_LT(devserver::Clock::now() - started, std::chrono::seconds(3));
}

TEST_F(DevServerTransfers, CorruptedUploadChunkIsRefusedAndTheUploadResumes) {
    const std::string bytes = pattern(2500);
    // A 2500-byte upload in 1000-byte chunks expects chunks at offsets 0, 1000 and 2000.
    const std::string id = server.addUpload(bytes.size(), 1000);
    const std::string first = bytes.substr(0, 1000), second = bytes.substr(1000, 1000), third = bytes.substr(2000);

    // put sends the body together with its digest. The JSON answer names the offset the server
    // expects next.
    auto res = agent().put(dataPath(id, 0), first, sha256(first));
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(WireClient::json(res), (json::value{{"nextOffset", 1000}}));

    // Bytes damaged on the way: the digest no longer matches.
    std::string damaged = second;
    // One bit is flipped, but the digest sent is that of the intact bytes, so the server's hash of
    // what arrived differs from it.
    damaged[10] ^= 0x01;
    res = agent().put(dataPath(id, 1000), damaged, sha256(second));
    ASSERT_EQ(res->status, 400);
    EXPECT_TRUE(WireClient::json(res).at("error").is_string());
    // An upper-case digest is not the wire's form either.
    std::string upper = sha256(second);
    // Only lower-case hex digests are accepted: the same correct bytes are refused under this
    // digest.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(agent().put(dataPath(id, 1000), second, upper)->status, 400);
    // Neither refusal advanced the upload, and the upper-case digest is counted as a mismatch too,
    // which makes two.
    EXPECT_EQ(server.transfer(id)->receivedBytes, 1000u);
    EXPECT_EQ(server.transfer(id)->digestMismatches, 2);

    // An agent that lost track sends the third chunk: told where to resume.
    res = agent().put(dataPath(id, 2000), third, sha256(third));
    // Offset 2000 skips the 1000 still expected, so 409 reports where the bytes received so far
    // end.
    ASSERT_EQ(res->status, 409);
    EXPECT_EQ(WireClient::json(res), (json::value{{"resumeFrom", 1000}}));
    const auto resumeFrom = WireClient::json(res).at("resumeFrom").to_number<std::uint64_t>();

    // Follows nextOffset from each answer: 1000, then 2000, then 2500, which ends the loop.
    std::uint64_t offset = resumeFrom;
    while (offset < bytes.size()) {
        std::string chunk = bytes.substr(offset, 1000);
        res = agent().put(dataPath(id, offset), chunk, sha256(chunk));
        ASSERT_EQ(res->status, 200) << res->body;
        offset = WireClient::json(res).at("nextOffset").to_number<std::uint64_t>();
    }
    auto done = server.transfer(id);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->complete);
    EXPECT_EQ(done->receivedBytes, bytes.size());
    EXPECT_EQ(done->bytes, bytes);
    EXPECT_EQ(done->sha256, sha256(bytes));
}

TEST_F(DevServerTransfers, UploadChunksThatBreakTheProtocolAreRefused) {
    // A 100-byte upload in 40-byte chunks: chunks at offsets 0 and 40 hold 40 bytes each, and only
    // 20 bytes remain at offset 80.
    const std::string id = server.addUpload(100, 40);
    const std::string chunk = pattern(40);
    // A raw client with only the bearer token lets each request leave out the digest or the
    // offset, or set another content type.
    httplib::Client raw(server.url());
    const httplib::Headers auth{{"Authorization", "Bearer " + device.token}};

    httplib::Headers withDigest = auth;
    withDigest.emplace("x-chunk-sha256", sha256(chunk));
    // A wrong content type gives 415 even when the digest is valid.
    EXPECT_EQ(raw.Put(dataPath(id, 0), withDigest, chunk, "text/plain")->status, 415);
    EXPECT_EQ(raw.Put(dataPath(id, 0), auth, chunk, "application/octet-stream")->status, 400);  // no digest
    EXPECT_EQ(raw.Put("/api/agent/transfers/" + id + "/data", withDigest, chunk, "application/octet-stream")->status,
              400);  // no offset
    const std::string tooBig = pattern(41);
    // 41 bytes are one more than the 40-byte chunk size.
    EXPECT_EQ(agent().put(dataPath(id, 0), tooBig, sha256(tooBig))->status, 400);
    EXPECT_EQ(agent().put(dataPath(id, 0), "", sha256(""))->status, 400);  // empty chunk of a non-empty file
    const std::string download = server.addDownload("abc");
    // A download id used for an upload chunk answers 404.
    EXPECT_EQ(agent().put(dataPath(download, 0), chunk, sha256(chunk))->status, 404);
    // None of the refused chunks counted toward the upload.
    EXPECT_EQ(server.transfer(id)->receivedBytes, 0u);

    // The last chunk may not run past the end.
    ASSERT_EQ(agent().put(dataPath(id, 0), chunk, sha256(chunk))->status, 200);
    ASSERT_EQ(agent().put(dataPath(id, 40), chunk, sha256(chunk))->status, 200);
    // Offset 80 plus 40 bytes would end at 120, past the 100-byte file, so this chunk is refused
    // and the upload stays incomplete.
    EXPECT_EQ(agent().put(dataPath(id, 80), chunk, sha256(chunk))->status, 400);
    EXPECT_FALSE(server.transfer(id)->complete);
}

TEST_F(DevServerTransfers, AnEmptyFileIsOneEmptyChunk) {
    // For a zero-size upload, the single chunk at offset 0 is empty. Its nextOffset stays 0, and
    // that one put completes the upload.
    const std::string id = server.addUpload(0, 1000);
    auto res = agent().put(dataPath(id, 0), "", sha256(""));
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(WireClient::json(res), (json::value{{"nextOffset", 0}}));
    EXPECT_TRUE(server.transfer(id)->complete);
    EXPECT_EQ(server.transfer(id)->sha256, sha256(""));
}

TEST_F(DevServerTransfers, CancelledTransfersAnswer410) {
    // Zero bytes are available at first, so a request for offset 0 is held.
    const std::string download = server.addDownload(pattern(100), 50, 0);
    const std::string upload = server.addUpload(100, 50);
    const std::string chunk = pattern(50);

    // A download request held for bytes ends with 410 when the transfer is cancelled.
    auto held = std::async(std::launch::async, [&] { return agent().get(dataPath(download, 0, "20")); });
    // The held request is counted before the cancel, so the 410 comes from waking a parked request
    // rather than from a cancelled transfer seen on arrival.
    ASSERT_TRUE(server.waitFor([&] { return server.transfer(download)->chunkRequests == 1; }, milliseconds(5000)));
    server.cancelTransfer(download);
    auto res = held.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 410);

    ASSERT_EQ(agent().put(dataPath(upload, 0), chunk, sha256(chunk))->status, 200);
    server.cancelTransfer(upload);
    // After a cancel, further chunks and immediate reads both answer 410. The transfer stays known
    // and marked cancelled.
    EXPECT_EQ(agent().put(dataPath(upload, 50), chunk, sha256(chunk))->status, 410);
    EXPECT_EQ(agent().get(dataPath(download, 0, "0"))->status, 410);
    EXPECT_TRUE(server.transfer(upload)->cancelled);
}

// Chunk bodies are hashed as they arrive, in the library's small reads; the
// bytes are kept only for what reads them later. Chunks of many reads each.
struct UploadMode {
    // Used as the test-name suffix by the instantiation's name generator.
    const char* name;
    // Sets keepUploadBytes: whether the server keeps the assembled upload bytes.
    bool keepBytes;
    // Sets hashWholeUploads: whether the server computes the digest of the whole file.
    bool hashWhole;
    // Sets recordRequests: whether requests, bodies included, are kept for requests().
    bool record;
};

// Each mode builds its own server instead of using the paired-device fixture, because the options
// must be set before the server starts.
class DevServerUploadModes : public ::testing::TestWithParam<UploadMode> {};

TEST_P(DevServerUploadModes, EveryChunkIsCheckedAndOnlyWhatIsAskedForIsKept) {
    const UploadMode mode = GetParam();
    devserver::Options options;
    options.keepUploadBytes = mode.keepBytes;
    options.hashWholeUploads = mode.hashWhole;
    options.recordRequests = mode.record;
    devserver::DevServer server(options);
    server.start();
    const devserver::PairedDevice device = server.createDevice();
    WireClient agent(server.url(), device.token);

    // 300 KiB chunks span many of the library's small reads, so each digest check covers many read
    // boundaries.
    constexpr std::size_t chunkSize = 300 * 1024;
    // The pattern repeats; the marker is found in the second chunk only.
    const std::string marker = "a marker in the second chunk";
    // Two full chunks plus 12345 bytes make three chunks: 300 KiB, 300 KiB and 12345 bytes.
    std::string bytes = pattern(2 * chunkSize + 12345);
    // Placed at one and a half chunk sizes, which lies inside the second chunk.
    bytes.replace(chunkSize + chunkSize / 2, marker.size(), marker);
    const std::string id = server.addUpload(bytes.size(), chunkSize);
    std::vector<std::string> digests;
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += chunkSize) {
        const std::string chunk = bytes.substr(offset, chunkSize);
        std::string damaged = chunk;
        // Damage in the last byte changes only the final read, so a check that stopped before the
        // end of the body would pass it.
        damaged[damaged.size() - 1] ^= 0x01;  // in the last read of the body
        // Every chunk is first refused damaged and then accepted intact, which gives three
        // mismatches in all.
        ASSERT_EQ(agent.put(dataPath(id, offset), damaged, sha256(chunk))->status, 400);
        ASSERT_EQ(agent.put(dataPath(id, offset), chunk, sha256(chunk))->status, 200);
        digests.push_back(sha256(chunk));
    }
    const auto transfer = server.transfer(id);
    EXPECT_TRUE(transfer->complete);
    EXPECT_EQ(transfer->receivedBytes, bytes.size());
    EXPECT_EQ(transfer->digestMismatches, 3);
    EXPECT_EQ(transfer->chunkSha256s, digests);
    // Kept bytes and the whole-file digest are empty strings when their mode is off. Per-chunk
    // digests are compared in every mode.
    EXPECT_EQ(transfer->bytes, mode.keepBytes ? bytes : std::string());
    EXPECT_EQ(transfer->sha256, mode.hashWhole ? sha256(bytes) : std::string());
    const std::vector<devserver::RecordedRequest> puts = server.requests("PUT", "/api/agent/transfers/");
    // Recording keeps all six puts, damaged ones included. The last body is the 12345-byte tail.
    ASSERT_EQ(puts.size(), mode.record ? 6u : 0u);
    if (mode.record) EXPECT_EQ(puts.back().body, bytes.substr(2 * chunkSize));

    // A scripted answer that looks into chunk bodies still sees them.
    const std::string second = bytes.substr(chunkSize, chunkSize);
    const std::string upload = server.addUpload(bytes.size(), chunkSize);
    devserver::Override refuse;
    refuse.method = "PUT";
    refuse.pathPrefix = "/api/agent/transfers/";
    // Matches only a put whose body holds the marker, so only the second chunk is refused.
    refuse.bodyContains = marker;
    refuse.status = 503;
    server.addOverride(refuse);
    EXPECT_EQ(agent.put(dataPath(upload, 0), bytes.substr(0, chunkSize), digests[0])->status, 200);
    EXPECT_EQ(agent.put(dataPath(upload, chunkSize), second, digests[1])->status, 503);
    // The same chunk at the same offset then succeeds, so the override answered only once. Bodies
    // stay visible to it even in modes that neither keep nor record bytes.
    EXPECT_EQ(agent.put(dataPath(upload, chunkSize), second, digests[1])->status, 200);
}

// The lambda turns each mode's name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Modes, DevServerUploadModes,
                         ::testing::Values(UploadMode{"Default", true, true, true},
                                           UploadMode{"HashedNotKept", false, true, false},
                                           UploadMode{"OnlyChunksChecked", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace obrisk::test
