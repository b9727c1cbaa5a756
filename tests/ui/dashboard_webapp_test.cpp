// The development server's web app inside the dashboard, driven like a
// user, with a scripted agent on the other end of the agent API: the device
// list, the file browser over the index with thumbnails, the file commands
// with their results and errors, and files to and from the device.

#include "dashboard_harness.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QStandardPaths>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Adds one scripted agent named "Studio" to the dashboard fixture. The agent reports itself and an
// index before any test runs, so every test starts with a device that has already reported.
class DashboardWebAppTest : public DashboardTest {
protected:
    // The base SetUp must run first, because the agent is built against the fixture's `server`.
    void SetUp() override {
        DashboardTest::SetUp();
        // `_agent` is an optional so that it can be built here, once the server exists, rather
        // than when the fixture is constructed.
        _agent.emplace(server, "Studio");
        // 40'000'000'000 free of 100'000'000'000 bytes is what the device list later shows as "40
        // GB free of 100 GB". The folder marked unavailable is shown with "(unplugged)".
        agent().heartbeat(40'000'000'000, 100'000'000'000,
                          json::array{json::object{{"path", "/srv/photos"}, {"available", true}},
                                      json::object{{"path", "/media/usb"}, {"available", false}}});
        // The 2048-byte image is listed as "2.0 KB". The 11-byte notes.txt matches the totalBytes
        // of 11 and the "hello world" bytes used in the download test.
        agent().index(json::array{entry("/srv/photos", true), entry("/srv/photos/a.jpg", false, 2048, "image/jpeg"),
                                  entry("/srv/photos/docs", true),
                                  entry("/srv/photos/docs/notes.txt", false, 11, "text/plain")});
    }

    // Opens the dashboard and the Studio's shared folder.
    void browsePhotos() {
        // Each step waits for its row before clicking, because the page fills its tables from
        // server data after the action that asked for it.
        openDashboard();
        // The device row's first button opens that device's shared folders.
        ASSERT_TRUE(ui.waitForJs(rowSelector("#devices-table", agent().id(), "data-id") + " !== null"));
        ui.runJs(rowSelector("#devices-table", agent().id(), "data-id") + ".querySelector('button').click()");
        // The folder name's button opens the folder. Waiting for the docs row means the listing
        // has been drawn.
        ASSERT_TRUE(ui.waitForJs(row("/srv/photos") + " !== null"));
        ui.runJs(row("/srv/photos") + ".querySelector('.name button').click()");
        ASSERT_TRUE(ui.waitForJs(row("/srv/photos/docs") + " !== null"));
    }
    // The thumbnails the page asks for when a folder with pictures opens.
    void answerThumbnails() {
        // Opening /srv/photos, which holds a picture, makes the page ask for one thumbnails
        // command. Tests answer it first so that the next command they read is the one they are
        // checking.
        const json::object command = agent().nextCommand();
        ASSERT_EQ(typeOf(command), "thumbnails");
        // The agent replies with the thumbnail keyed by its path.
        agent().succeed(command, json::object{{"thumbs", json::object{{"/srv/photos/a.jpg", tinyJpeg()}}}});
    }

    // Builds a JavaScript expression that gives the first matching row, or null. For example,
    // ("#files-table", "/srv/photos", "data-path") gives document.querySelector('#files-table
    // tr[data-path="/srv/photos"]').
    static QString rowSelector(const QString& table, const std::string& key, const QString& attribute) {
        return QStringLiteral("document.querySelector('%1 tr[%2=\"%3\"]')")
            .arg(table, attribute, QString::fromStdString(key));
    }
    // File rows are keyed by their full path in data-path.
    static QString row(const std::string& path) { return rowSelector("#files-table", path, "data-path"); }
    // Clicks the button with that text in a file's row.
    void clickInRow(const std::string& path, const QString& text) {
        // find picks the first button whose text equals the given label exactly, such as "Rename"
        // or "Delete".
        ui.runJs(QStringLiteral("[...%1.querySelectorAll('button')].find(b => b.textContent === '%2').click()")
                     .arg(row(path), text));
    }
    // Answers the page's text dialog.
    void answerDialog(const QString& text) {
        // The dialog element's open property shows that it is up. The text is passed through
        // jsString so it reaches the page as a quoted literal.
        ASSERT_TRUE(ui.waitForJs("document.getElementById('ask').open"));
        ui.runJs(QStringLiteral("document.getElementById('ask-input').value = %1;"
                                "document.getElementById('ask-ok').click()")
                     .arg(jsString(text)));
    }
    // The newest entry of the command log: "TYPE STATE DETAIL".
    QString lastLog() {
        // Reads the first list item as the newest entry. It returns an empty string when the log
        // is empty, so waitForLog keeps polling.
        return ui
            .runJs(
                "(() => { const li = document.querySelector('#log-list li');"
                "return li ? li.dataset.type + ' ' + li.querySelector('.state').textContent + ' ' +"
                "li.querySelector('pre').textContent : '' })()")
            .toString();
    }
    // Matches on a prefix such as "mkdir done", so the detail text can be left out.
    bool waitForLog(const QString& start) {
        return waitUntil([&] { return lastLog().startsWith(start); }, 15s);
    }

    // Builds a real 8×6 JPEG encoded as base64, so the page gets an image it can decode. The width
    // of 8 is checked later as naturalWidth.
    static std::string tinyJpeg() {
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(QColor(200, 80, 40));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG");
        return bytes.toBase64().toStdString();
    }

    // The device "Studio", paired once the server runs.
    ScriptedAgent& agent() { return *_agent; }

private:
    // Empty until SetUp builds it. agent() assumes SetUp has run.
    std::optional<ScriptedAgent> _agent;
};

TEST_F(DashboardWebAppTest, ListsDevicesWithStateFreeSpaceAndFolders) {
    // Paired but never sends a heartbeat, so its row shows "new" and "not reported yet".
    ScriptedAgent other(server, "Laptop");  // paired, never heard from
    openDashboard();
    const QString studio = rowSelector("#devices-table", agent().id(), "data-id");
    ASSERT_TRUE(ui.waitForJs(studio + " !== null"));
    const QString text = ui.runJs(studio + ".textContent").toString();
    EXPECT_TRUE(text.contains("Studio")) << text.toStdString();
    EXPECT_TRUE(text.contains("online")) << text.toStdString();
    EXPECT_TRUE(text.contains("40 GB free of 100 GB")) << text.toStdString();
    EXPECT_TRUE(text.contains("/srv/photos")) << text.toStdString();
    EXPECT_TRUE(text.contains("/media/usb (unplugged)")) << text.toStdString();
    const QString laptop = ui.runJs(rowSelector("#devices-table", other.id(), "data-id") + ".textContent").toString();
    EXPECT_TRUE(laptop.contains("new")) << laptop.toStdString();
    EXPECT_TRUE(laptop.contains("not reported yet")) << laptop.toStdString();
}

TEST_F(DashboardWebAppTest, BrowsesTheIndexWithThumbnails) {
    browsePhotos();
    // Folders first, then files with their sizes.
    EXPECT_EQ(
        ui.runJs("[...document.querySelectorAll('#files-table tbody tr')].map(r => r.dataset.path).join()").toString(),
        "/srv/photos/docs,/srv/photos/a.jpg");
    // 2048 bytes is shown with one decimal, in KB units of 1024.
    EXPECT_TRUE(ui.runJs(row("/srv/photos/a.jpg") + ".textContent").toString().contains("2.0 KB"));

    const json::object command = agent().nextCommand();
    ASSERT_EQ(typeOf(command), "thumbnails");
    // Only the picture is asked for, not the folder or the text file, at size 128.
    EXPECT_EQ(json::serialize(command.at("payload")), R"({"paths":["/srv/photos/a.jpg"],"size":128})");
    agent().succeed(command, json::object{{"thumbs", json::object{{"/srv/photos/a.jpg", tinyJpeg()}}}});
    const QString image = row("/srv/photos/a.jpg") + ".querySelector('img')";
    // Waiting for complete ensures the data URL has been decoded before naturalWidth is read.
    ASSERT_TRUE(ui.waitForJs(image + " !== null && " + image + ".complete"));
    EXPECT_EQ(ui.runJs(image + ".naturalWidth").toInt(), 8);
    EXPECT_TRUE(ui.runJs(image + ".src").toString().startsWith("data:image/jpeg;base64,"));

    ui.runJs(row("/srv/photos/docs") + ".querySelector('.name button').click()");
    ASSERT_TRUE(ui.waitForJs(row("/srv/photos/docs/notes.txt") + " !== null"));
    // The breadcrumb parts are joined by '›' with no spaces.
    EXPECT_EQ(ui.runJs("document.getElementById('breadcrumb').textContent").toString(),
              "Shared folders›/srv/photos›docs");
}

TEST_F(DashboardWebAppTest, RunsFileCommandsAndShowsTheirOutcome) {
    browsePhotos();
    answerThumbnails();

    ui.runJs("document.getElementById('new-folder').click()");
    answerDialog("Trips");
    json::object command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "mkdir");
    EXPECT_EQ(json::serialize(command.at("payload")), R"({"path":"/srv/photos/Trips"})");
    // The index is updated before the command succeeds, so the refreshed listing can contain
    // Trips.
    agent().index(json::array{entry("/srv/photos/Trips", true)});
    agent().succeed(command, json::object{{"path", "/srv/photos/Trips"}});
    ASSERT_TRUE(waitForLog("mkdir done"));
    ASSERT_TRUE(ui.waitForJs(row("/srv/photos/Trips") + " !== null"));

    clickInRow("/srv/photos/docs", "Rename");
    answerDialog("papers");
    command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "rename");
    EXPECT_EQ(json::serialize(command.at("payload")), R"({"path":"/srv/photos/docs","newName":"papers"})");
    // The agent's failure text is shown in the log unchanged after "failed".
    agent().fail(command, "Destination already exists: /srv/photos/papers");
    ASSERT_TRUE(waitForLog("rename failed Destination already exists: /srv/photos/papers"));

    // Delete, then restore with the place in the trash the delete gave.
    clickInRow("/srv/photos/a.jpg", "Delete");
    command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "delete");
    EXPECT_EQ(json::serialize(command.at("payload")), R"({"path":"/srv/photos/a.jpg"})");
    // An empty list of entries plus one removed path takes a.jpg out of the index, so its row
    // disappears.
    agent().index({}, json::array{"/srv/photos/a.jpg"});
    agent().succeed(command, json::object{{"trashedAs", "/home/me/.local/share/Trash/files/a.jpg"}});
    ASSERT_TRUE(waitForLog("delete done"));
    ASSERT_TRUE(ui.waitForJs(row("/srv/photos/a.jpg") + " === null"));
    // The restore button sits in the delete's log entry. Its payload pairs the original path with
    // the trashedAs value the delete returned.
    ui.runJs("document.querySelector('#log-list li button[data-role=restore]').click()");
    command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "restore");
    EXPECT_EQ(json::serialize(command.at("payload")),
              R"({"path":"/srv/photos/a.jpg","trashedAs":"/home/me/.local/share/Trash/files/a.jpg"})");
    agent().fail(command, "It's no longer in the trash (it may have been emptied): /srv/photos/a.jpg");
    ASSERT_TRUE(waitForLog("restore failed It's no longer in the trash (it may have been emptied): /srv/photos/a.jpg"));

    ui.runJs("document.getElementById('prune').click()");
    command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "prune");
    EXPECT_EQ(json::serialize(command.at("payload")), R"({"path":"/srv/photos"})");
    // The log shows the result as indented JSON, which is why the check looks for "\"removed\": 2"
    // with a space.
    agent().succeed(command, json::object{{"removed", 2}});
    ASSERT_TRUE(waitForLog("prune done"));
    EXPECT_TRUE(lastLog().contains("\"removed\": 2")) << lastLog().toStdString();

    ui.runJs("document.getElementById('diagnostics').click()");
    command = agent().nextCommand();
    EXPECT_EQ(typeOf(command), "diagnostics");
    agent().succeed(command, json::object{{"appVersion", "0.3.2"}, {"os", "linux 6.1"}});
    ASSERT_TRUE(waitForLog("diagnostics done"));
    EXPECT_TRUE(lastLog().contains("\"os\": \"linux 6.1\"")) << lastLog().toStdString();
}

TEST_F(DashboardWebAppTest, MovesFilesToAndFromTheDevice) {
    browsePhotos();
    answerThumbnails();

    // From the browser to the device: the server offers the bytes, the
    // agent is asked to fetch them into the open folder.
    ui.runJs(
        "const files = new DataTransfer(); files.items.add(new File(['hello'], 'hello.txt'));"
        "const input = document.getElementById('upload-input'); input.files = files.files;"
        "input.dispatchEvent(new Event('change'))");
    json::object command = agent().nextCommand();
    ASSERT_EQ(typeOf(command), "transfer_receive");
    const json::object& receive = command.at("payload").as_object();
    // 'hello' is 5 bytes.
    EXPECT_EQ(receive.at("totalBytes").to_number<int>(), 5);
    EXPECT_EQ(receive.at("folder").as_string(), "/srv/photos");
    EXPECT_EQ(receive.at("name").as_string(), "hello.txt");
    const std::optional<devserver::Transfer> offered =
        server.transfer(std::string(receive.at("transferId").as_string()));
    ASSERT_TRUE(offered);
    // Download is the direction seen from the agent, which fetches the offered bytes from the
    // server.
    EXPECT_EQ(offered->direction, devserver::TransferDirection::Download);
    EXPECT_EQ(offered->bytes, "hello");
    agent().succeed(command, json::object{{"path", "/srv/photos/hello.txt"}, {"sizeBytes", 5}});
    ASSERT_TRUE(waitForLog("transfer_receive done"));

    // From the device to the browser: the agent uploads, the dashboard saves.
    ui.runJs(row("/srv/photos/docs") + ".querySelector('.name button').click()");
    ASSERT_TRUE(ui.waitForJs(row("/srv/photos/docs/notes.txt") + " !== null"));
    clickInRow("/srv/photos/docs/notes.txt", "Download");
    command = agent().nextCommand();
    ASSERT_EQ(typeOf(command), "transfer_send");
    const json::object& send = command.at("payload").as_object();
    EXPECT_EQ(send.at("totalBytes").to_number<int>(), 11);
    // The chunk size is 1024 × 1024 = 1,048,576 bytes. The 11-byte file fits in one chunk.
    EXPECT_EQ(send.at("chunkSize").to_number<int>(), 1024 * 1024);
    EXPECT_EQ(send.at("path").as_string(), "/srv/photos/docs/notes.txt");
    // The bytes are there only once the upload is complete.
    const std::string uploadId(send.at("transferId").as_string());
    WireClient control(server.url());
    // A 409 shows the server refuses to hand out the bytes before the agent has uploaded them.
    EXPECT_EQ(control.get("/dev/transfers/" + uploadId + "/bytes")->status, 409);
    agent().upload(uploadId, "hello world");
    // The upload comes before succeed, so the bytes are complete when the dashboard fetches them.
    agent().succeed(command);

    // The dashboard saves into the user's download folder under the file's own name.
    const QString saved = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/notes.txt";
    ASSERT_TRUE(waitUntil([&] { return ui.shows("downloadBar"); }, 15s));
    EXPECT_EQ(ui.text("downloadMessage"), "Saved notes.txt in " + QFileInfo(saved).absolutePath() + ".");
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << saved.toStdString();
    EXPECT_EQ(file.readAll(), "hello world");
}

}  // namespace
}  // namespace obrisk::test
