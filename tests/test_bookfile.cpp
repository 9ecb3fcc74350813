/*
 * Table-driven tests of three steps between a listed book and its file: choosing which link to
 * fetch, deriving a KEPUB address from an EPUB link, and building the destination folder and file
 * name. Each table row is a struct that holds the inputs beside the expected results, and one
 * parameterised test body runs per row. The link choice and the path building read the global
 * config, so their tests set the field they need and put the old pointer back afterwards.
 */
#include "bookfile.h"

#include "books_support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// ---- Format choice -------------------------------------------------------

struct FormatCase {
    const char *name;
    // In the order the book lists them, which decides between links of equal rank: of two EPUB
    // links the first is taken. A null type is a link that names none.
    std::vector<std::pair<const char *, const char *>> links;  // type, href
    const char *href;                                          // null: none
    // Without its leading dot. "___" is expected when no link has a known type, and also when the
    // book has no links.
    const char *extension;
    const char *warning;  // the level-2 report, or null
    const char *formats = defaultFormats;
    bool kepubFirst = false;  // the KEPUB is to be asked for before the EPUB
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failing row
// would be shown as raw bytes.
void PrintTo(const FormatCase &c, std::ostream *out) { *out << c.name; }

class BookFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BookFormat, ChoosesMostPreferredLink)
{
    const FormatCase &c = GetParam();
    HandBook book("T", "A", c.links);
    // Starts from level 0, so that a level still 0 after the call proves that the choice made no
    // report.
    clearError();
    const char *saved = config.formats;
    config.formats = c.formats;
    const char *extension = nullptr;
    // Begins as the opposite of the expected answer, so a call that leaves the flag untouched
    // fails the row.
    bool kepubFirst = !c.kepubFirst;
    const xmlChar *href = chooseBestFormat(book.get(), &extension, &kepubFirst);
    // The row's text is needed only during the call; config is shared by every test in the
    // program, so the old pointer goes back at once.
    config.formats = saved;
    EXPECT_EQ(kepubFirst, c.kepubFirst);

    if (c.href == nullptr)
        EXPECT_EQ(href, nullptr);
    else
        EXPECT_EQ(text(href), c.href);
    // Checked for a null href as well: a book without links still gets an extension, and gets it
    // without a warning.
    EXPECT_STREQ(extension, c.extension);
    if (c.warning == nullptr) {
        EXPECT_EQ(errorDetails.level, 0);
    } else {
        EXPECT_EQ(errorDetails.level, ERROR_WARNING);
        EXPECT_STREQ(errorDetails.text, c.warning);
    }
    // Drops the warning a row may have caused, so that it does not reach the next test.
    clearError();
}

// Rank in the preference list beats the order of the links, and link order decides only among
// equals or among types outside the list. The KEPUB flag also needs the chosen link to be the
// EPUB: with "kepub,pdf,epub" and both an EPUB and a PDF listed, the PDF wins and the flag stays
// false, while "kepub,epub,pdf" picks the EPUB and sets it. Preference names are matched whole, in
// any letter case and with blanks around them ignored, but a link's type must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, BookFormat,
    ::testing::Values(
        FormatCase{"EpubBeatsEarlierPdf", {{"application/pdf", "/p"}, {"application/epub+zip", "/e"}}, "/e", "epub", nullptr},
        FormatCase{"CbzBeatsEpub", {{"application/epub+zip", "/e"}, {"application/x-cbz", "/z"}}, "/z", "cbz", nullptr},
        FormatCase{"FirstOfTwoEpubs", {{"application/epub+zip", "/e1"}, {"application/epub+zip", "/e2"}}, "/e1", "epub", nullptr},
        FormatCase{"WholeTableInReverse",
                   {{"text/rtf", "/r"}, {"application/pdf", "/p"}, {"application/x-mobipocket-ebook", "/m"},
                    {"application/epub+zip", "/e"}, {"application/x-cbz", "/z"}, {"application/x-cbr", "/c"}},
                   "/c", "cbr", nullptr},
        FormatCase{"UnknownTypeFallsBackToFirstLink", {{"application/x-foo", "/f"}, {"image/png", "/g"}}, "/f", "___",
                   "No recognised formats detected, downloading application/x-foo anyway"},
        FormatCase{"ParametersDoNotMatch", {{"application/epub+zip; charset=utf-8", "/e"}}, "/e", "___",
                   "No recognised formats detected, downloading application/epub+zip; charset=utf-8 anyway"},
        FormatCase{"CaseMatters", {{"Application/PDF", "/p"}, {"text/rtf", "/r"}}, "/r", "rtf", nullptr},
        FormatCase{"LinkWithoutTypeMatchesNoRow", {{nullptr, "/x"}, {"application/pdf", "/p"}}, "/p", "pdf", nullptr},
        FormatCase{"OnlyUntypedLinks", {{nullptr, "/x"}}, "/x", "___",
                   "No recognised formats detected, downloading (null) anyway"},
        FormatCase{"NoLinks", {}, nullptr, "___", nullptr},
        // Readable formats outside the preferences keep their own extension.
        FormatCase{"TextAndHtml", {{"text/plain", "/t"}, {"text/html", "/h"}}, "/t", "txt", nullptr},
        FormatCase{"Azw3AfterAnUnknownType", {{"application/x-foo", "/x"}, {"application/x-mobi8-ebook", "/a"}},
                   "/a", "azw3", nullptr},
        FormatCase{"Docx", {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "/d"}},
                   "/d", "docx", nullptr},
        FormatCase{"Fb2", {{"text/fb2+xml", "/f"}}, "/f", "fb2", nullptr},
        // The owner's order: epub before a comic, a kepub first of all.
        FormatCase{"OwnersOrder", {{"application/x-cbz", "/z"}, {"application/epub+zip", "/e"}}, "/e", "epub",
                   nullptr, "epub, cbz"},
        FormatCase{"KepubByName", {{"application/epub+zip", "/e"}, {"application/kepub+zip", "/k"}}, "/k",
                   "kepub.epub", nullptr, "KEPUB,epub"},
        FormatCase{"UnknownNamesAndBlanksIgnored", {{"application/pdf", "/p"}, {"text/rtf", "/r"}}, "/r", "rtf",
                   nullptr, " nosuch,, rtf ,pdf"},
        FormatCase{"NothingPreferredOnOffer", {{"application/pdf", "/p"}}, "/p", "pdf", nullptr, "epub"},
        // The KEPUB a Calibre server does not list is asked for first only
        // where "kepub" comes before every format the book lists.
        FormatCase{"KepubBeforeListedEpub", {{"application/pdf", "/p"}, {"application/epub+zip", "/e"}}, "/e",
                   "epub", nullptr, "kepub,epub,pdf", true},
        FormatCase{"KepubAloneFallsBackToEpub", {{"application/epub+zip", "/e"}}, "/e", "epub", nullptr, " Kepub ",
                   true},
        FormatCase{"EpubBeforeKepub", {{"application/epub+zip", "/e"}}, "/e", "epub", nullptr, "epub,kepub"},
        FormatCase{"KepubButBestIsPdf", {{"application/epub+zip", "/e"}, {"application/pdf", "/p"}}, "/p", "pdf",
                   nullptr, "kepub,pdf,epub"},
        FormatCase{"KepubListedIsTakenAsItIs", {{"application/epub+zip", "/e"}, {"application/kepub+zip", "/k"}},
                   "/k", "kepub.epub", nullptr, "kepub,epub"},
        FormatCase{"KepubsIsNotKepub", {{"application/epub+zip", "/e"}}, "/e", "epub", nullptr, "kepubs,epub"},
        FormatCase{"DefaultFormatsNeverKepub", {{"application/epub+zip", "/e"}}, "/e", "epub", nullptr}),
    caseName<FormatCase>);

// ---- A KEPUB's address ---------------------------------------------------

struct KepubCase {
    const char *name;
    const char *href;
    const char *kepub;  // "": not Calibre's shape
};

void PrintTo(const KepubCase &c, std::ostream *out) { *out << c.name; }

class KepubAddress : public ::testing::TestWithParam<KepubCase> {};

TEST_P(KepubAddress, DerivedFromTheEpubLink)
{
    // An empty result is the refusal, so the rows for links of another shape need no separate
    // check.
    EXPECT_EQ(kepubHref(GetParam().href), GetParam().kepub);
}

// The path must end in the segments get, epub, a number and a library name. Only the epub segment
// is replaced; whatever stands before get, and the query or fragment after the library, is carried
// over unchanged. Segments are compared whole, which is why "/forget/epub/1/l" is refused, and the
// search stops at the question mark, so a matching shape inside a query does not count.
INSTANTIATE_TEST_SUITE_P(
    Table, KepubAddress,
    ::testing::Values(
        KepubCase{"Calibre", "/get/epub/12/calibre", "/get/kepub/12/calibre"},
        KepubCase{"UpperCaseFormat", "/get/EPUB/3/Calibre_Library", "/get/kepub/3/Calibre_Library"},
        KepubCase{"ProxyPrefixAndQueryKept", "/calibre/get/epub/7/lib%20x?library_id=lib%20x&x=1",
                  "/calibre/get/kepub/7/lib%20x?library_id=lib%20x&x=1"},
        KepubCase{"AbsoluteLink", "https://h:8080/p/get/epub/1/l", "https://h:8080/p/get/kepub/1/l"},
        KepubCase{"FragmentKept", "/get/epub/1/l#f", "/get/kepub/1/l#f"},
        KepubCase{"NotAnEpubLink", "/get/pdf/1/l", ""},
        KepubCase{"IdNotANumber", "/get/epub/x1/l", ""},
        KepubCase{"NoLibrary", "/get/epub/1/", ""},
        KepubCase{"NoLibrarySegment", "/get/epub/1", ""},
        KepubCase{"ExtraSegment", "/get/epub/1/l/more", ""},
        KepubCase{"NotGet", "/fetch/epub/1/l", ""},
        KepubCase{"GetIsWholeSegment", "/forget/epub/1/l", ""},
        KepubCase{"RelativeWithoutSlash", "get/epub/1/l", ""},
        KepubCase{"QuestionMarkInQueryOnly", "/book.epub?/get/epub/1/l", ""},
        KepubCase{"Empty", "", ""}),
    caseName<KepubCase>);

// ---- Destination names ---------------------------------------------------

struct PathCase {
    const char *name;
    // Taken over byte for byte, even with characters that would be replaced in an author or a
    // title.
    const char *booksdir;
    std::string author;
    std::string title;
    const char *extension;
    // 1 adds nothing to the name; from 2 on the number goes between title and extension, as in "T
    // (2).epub".
    unsigned copy;
    // The leading part of path that names the folder, with no slash after the author. With an
    // empty author it is booksdir and its slash.
    std::string folder;
    std::string path;
};

void PrintTo(const PathCase &c, std::ostream *out) { *out << c.name; }

// Keeps the booksdir pointer from before the test and restores it in TearDown, which runs even
// when an assertion has ended the body early.
class BookPathNames : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override { saved_ = config.booksdir; }
    void TearDown() override { config.booksdir = saved_; }

private:
    const char *saved_ = nullptr;
};

TEST_P(BookPathNames, BuildsFolderAndFile)
{
    const PathCase &c = GetParam();
    config.booksdir = c.booksdir;
    BookPath built = buildBookPath(c.author.c_str(), c.title.c_str(), c.extension, c.copy);
    std::string path = built.path.get();
    EXPECT_EQ(path, c.path);
    // The folder is not a text of its own but the first folderLength bytes of the path, so both
    // come from one buffer.
    EXPECT_EQ(path.substr(0, built.folderLength), c.folder);
    // Starts behind booksdir, because only the names made here must fit. The limit of 255 counts
    // bytes, not characters, which matters for the accented and the euro rows.
    for (const auto &component : fs::path(path.substr(strlen(c.booksdir))))
        EXPECT_LE(component.string().size(), 255u) << component;
}

// 300 bytes in all. 255 would split a character, so the cut falls after 127 of them, at 254 bytes.
const std::string e300 = repeat("\xc3\xa9", 150);      // é: 2 bytes
// Also 300 bytes. ".epub" leaves 250 for the title, so 83 characters (249 bytes) stay; "
// (12).epub" leaves 245 and so 81; " (2).kepub.epub" leaves 240 and so exactly 80.
const std::string euro300 = repeat("\xe2\x82\xac", 100);  // €: 3 bytes

// The rows also fix the order of the steps. A leading blank goes before the dot behind it is
// looked at, so " .x" becomes "_x". A tab is replaced, not trimmed, so the blank after it stays.
// Blanks are trimmed again after the cut: 254 letters and " b" are cut to 255 bytes, and the blank
// now at the end goes too. Invalid UTF-8 costs one underscore per byte, a valid control character
// one underscore in total.
INSTANTIATE_TEST_SUITE_P(
    Table, BookPathNames,
    ::testing::Values(
        PathCase{"UnsafeCharactersReplaced", "/mnt/onboard", "A/B: C?", "Why? Because", "epub", 1,
                 "/mnt/onboard/A_B_ C_", "/mnt/onboard/A_B_ C_/Why_ Because.epub"},
        PathCase{"AllNineCharacters", "/b", "x", "a\"*/:<>?\\|b", "pdf", 1, "/b/x", "/b/x/a_________b.pdf"},
        PathCase{"DotsKept", "/b", "J. R. R. Tolkien", "Vol. 1.2", "epub", 1, "/b/J. R. R. Tolkien",
                 "/b/J. R. R. Tolkien/Vol. 1.2.epub"},
        PathCase{"EmptyAuthorIsBooksdir", "/mnt/onboard", "", "T", "epub", 1, "/mnt/onboard/",
                 "/mnt/onboard//T.epub"},
        PathCase{"BooksdirWithSlash", "/mnt/onboard/", "A", "T", "epub", 1, "/mnt/onboard//A",
                 "/mnt/onboard//A/T.epub"},
        PathCase{"BooksdirNeverAltered", "/mnt/on:board?", "A", "T", "epub", 1, "/mnt/on:board?/A",
                 "/mnt/on:board?/A/T.epub"},
        PathCase{"ParentAuthorStaysInside", "/b", "..", "T", "epub", 1, "/b/_", "/b/_/T.epub"},
        PathCase{"DotAuthor", "/b", ".", "T", "epub", 1, "/b/_", "/b/_/T.epub"},
        PathCase{"OnlyDotsBecomeUnderscores", "/b", "...", "..", "epub", 1, "/b/_", "/b/_/__.epub"},
        // FAT strips trailing dots and blanks, so the folder would not be the
        // one made; a title is followed by its extension.
        PathCase{"TrailingDotsAndBlanksOfTheFolderRemoved", "/b", "Smith Jr. . ", "The End... ", "epub", 1,
                 "/b/Smith Jr", "/b/Smith Jr/The End....epub"},
        PathCase{"BlanksAtBothEndsTrimmed", "/b", "  Ann Leckie ", "\t Ancillary ", "epub", 1, "/b/Ann Leckie",
                 "/b/Ann Leckie/_ Ancillary.epub"},
        PathCase{"OnlyBlanksBecomeAnUnderscore", "/b", "   ", "  ", "epub", 2, "/b/_", "/b/_/_ (2).epub"},
        // Never a hidden file, never the firmware's own folder.
        PathCase{"LeadingDotsReplaced", "/b", ".kobo", "..hidden.", "epub", 1, "/b/_kobo",
                 "/b/_kobo/__hidden..epub"},
        PathCase{"BlankThenDotIsHiddenToo", "/b", " .x", "T", "epub", 1, "/b/_x", "/b/_x/T.epub"},
        PathCase{"InvalidUtf8Replaced", "/b", "Overlong\xc0\x80 Surrogate\xed\xa0\x80",
                 "Lone\x80 Cut\xe2\x82 Big\xf4\x90\x80\x80 F5\xf5", "epub", 1, "/b/Overlong__ Surrogate___",
                 "/b/Overlong__ Surrogate___/Lone_ Cut__ Big____ F5_.epub"},
        PathCase{"ValidUtf8OfEveryLengthKept", "/b", "\xc2\xa9\xe0\xa0\x80\xed\x9f\xbf",
                 "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "epub", 1, "/b/\xc2\xa9\xe0\xa0\x80\xed\x9f\xbf",
                 "/b/\xc2\xa9\xe0\xa0\x80\xed\x9f\xbf/\xf0\x90\x80\x80\xf4\x8f\xbf\xbf.epub"},
        PathCase{"CutThatEndsInABlankLosesIt", "/b", std::string(254, 'a') + " b", "T", "epub", 1,
                 "/b/" + std::string(254, 'a'), "/b/" + std::string(254, 'a') + "/T.epub"},
        PathCase{"ControlCharacters", "/b", "Tab\there", "Bell\x07\x1f" "Del\x7f", "epub", 1, "/b/Tab_here",
                 "/b/Tab_here/Bell__Del_.epub"},
        // One character, one underscore; U+00A0 is the first after them.
        PathCase{"C1ControlsReplaced", "/b", "A\xc2\x85" "B", "Next\xc2\x80Line\xc2\x9f\xc2\xa0kept", "epub", 1,
                 "/b/A_B", "/b/A_B/Next_Line_\xc2\xa0kept.epub"},
        PathCase{"HighBytesKept", "/b", "Bront\xc3\xab", "\xe6\x97\xa5\xe6\x9c\xac", "epub", 1, "/b/Bront\xc3\xab",
                 "/b/Bront\xc3\xab/\xe6\x97\xa5\xe6\x9c\xac.epub"},
        PathCase{"NumberedCopy", "/b", "A", "T", "epub", 2, "/b/A", "/b/A/T (2).epub"},
        PathCase{"LongAuthorCutOnSequence", "/b", e300, "T", "epub", 1, "/b/" + repeat("\xc3\xa9", 127),
                 "/b/" + repeat("\xc3\xa9", 127) + "/T.epub"},
        PathCase{"LongTitleKeepsExtension", "/b", "A", euro300, "epub", 1, "/b/A",
                 "/b/A/" + repeat("\xe2\x82\xac", 83) + ".epub"},
        PathCase{"LongTitleKeepsKepubExtension", "/b", "A", euro300, kepubExtension, 2, "/b/A",
                 "/b/A/" + repeat("\xe2\x82\xac", 80) + " (2).kepub.epub"},
        PathCase{"LongTitleKeepsSuffix", "/b", "A", euro300, "epub", 12, "/b/A",
                 "/b/A/" + repeat("\xe2\x82\xac", 81) + " (12).epub"},
        PathCase{"LongAsciiTitleFillsComponent", "/b", "A", std::string(300, 'x'), "___", 1, "/b/A",
                 "/b/A/" + std::string(251, 'x') + ".___"}),
    caseName<PathCase>);

// ---- The entry nodes of one page ---------------------------------------------

}  // namespace
