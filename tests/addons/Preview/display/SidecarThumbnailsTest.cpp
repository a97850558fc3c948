// A pushed folder's sidecar with the thumbnails the toolkit makes (this program runs under an
// X server of its own): every "thumb" range of the stream the stand-in got is an image that
// fits 420 by 320, and the head is the folder's manifest with the upload's identifier.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "addons/Preview/FolderSidecarObservers.h"
#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/PreviewToolkit.h"
#include "addons/Upload/PushRig.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "support/RunCommand.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace uploadtest;

class DisplaySidecar : public PushRig {
protected:
    void make(const std::string& source, const fs::path& file) {
        fs::create_directories(file.parent_path());
        auto r = test::runShell("ffmpeg -loglevel error -y " + source + " " + test::shellQuote(file.string()));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // "%m %w %h" of an image's bytes.
    std::string identify(const std::string& bytes) {
        fs::path f = service.dir().path() / "thumb.bin";
        std::ofstream(f, std::ios::binary) << bytes;
        return test::runShell("identify -format '%m %w %h' " + test::shellQuote(f.string()) + " 2>&1").out;
    }
};

TEST_F(DisplaySidecar, EveryThumbnailRangeIsAnImageThatFits) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under with-xvfb";
    installPreviewToolkit(); // the makers this test links, as the program's module gives them
    registerFolderSidecarObservers();
    fs::path folder = service.dir().path() / "album";
    make("-f lavfi -i color=red:s=1000x500 -frames:v 1", folder / "wide.jpg");
    make("-f lavfi -i color=green:s=500x1000 -frames:v 1", folder / "tall.png");
    make("-f lavfi -i color=blue:s=100x50 -frames:v 1", folder / "small.jpg");
    std::ofstream(folder / "notes.txt") << "notes\n";
    fs::create_directories(folder / "empty");

    auto push = strategy(settings());
    ServiceReply told = push->tell(tellArgs(folder, "disp"));
    ASSERT_TRUE(told.success);
    UploadResult r = push->execute(options(told.body.asDict(), folder));
    ASSERT_TRUE(r.success) << r.message.value_or("");

    // One content chunk and one sidecar chunk.
    ASSERT_EQ(chunksOf("disp").size(), 2u);
    const std::string sidecar = readAll(service.store() / "disp" / "2.bin");
    Value commits = chunkRecords().asDict().at("commits");
    Bytes info = base64Decode(commits.asList().back().asDict().at("sidecar").asString());
    const Dict index = parseJson(std::string(info.begin(), info.end())).asDict().at("manifest").asDict();

    const List& m = index.at("manifest").asList();
    Dict head = parseJson(sidecar.substr(m[0].asInt(), m[1].asInt() - m[0].asInt())).asDict();
    EXPECT_EQ(head.at("uid"), Value("disp"));
    EXPECT_EQ(head.at("count"), Value(4));

    const Dict& thumbs = index.at("thumb").asDict().at("hash").asDict();
    ASSERT_EQ(thumbs.size(), 4u); // the text gets its type icon
    struct Case {
        const char* arcname;
        const char* image;
    } cases[] = {{"album/wide.jpg", "JPEG 420 210"},
                 {"album/tall.png", "JPEG 160 320"},
                 {"album/small.jpg", "JPEG 100 50"}};
    for (const auto& c : cases) {
        const List& range = thumbs.at(entryHash(c.arcname)).asList();
        EXPECT_EQ(identify(sidecar.substr(range[0].asInt(), range[1].asInt() - range[0].asInt())),
                  c.image)
            << c.arcname;
    }
    const List& icon = thumbs.at(entryHash("album/notes.txt")).asList();
    std::string fitted = identify(sidecar.substr(icon[0].asInt(), icon[1].asInt() - icon[0].asInt()));
    EXPECT_EQ(fitted.substr(0, 4), "PNG ") << fitted;
}

} // namespace
} // namespace pwk
