/*
 * Tests the path functions mostly through tables of worked examples. Each row of algebra_cases
 * runs once with narrow and once with UTF-16 strings, through the apply template and widen, so
 * both forms must give the same result. Separate tests cover the root queries, content URIs,
 * resource paths, which depend on a global root, and the iterator that splits a path into
 * components.
 */
#include <common/path.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Values for the guest argument: with G the separator is a backslash, with H a forward slash.
constexpr bool G = true;
constexpr bool H = false;

// Turns each char into one UTF-16 unit, which is right only for ASCII. Table rows must therefore
// stay ASCII.
std::u16string widen(const std::string &s) {
    return std::u16string(s.begin(), s.end());
}

enum class op {
    add,
    absolute,
    relative,
    filename,
    file_directory,
    root_name,
    root_dir,
    root_path,
    extension,
    replace_extension,
};

struct algebra_case {
    op what;
    std::string a;
    std::string b; // second argument where the function takes one
    bool guest;
    std::string expected;
};

// Runs the row's function for either string type. The argument b reaches only add, absolute and
// replace_extension, and the two extension functions take no guest flag.
template <typename S>
S apply(const algebra_case &c, const S &a, const S &b) {
    switch (c.what) {
    case op::add:
        // Leading separators of b are dropped only while they are of the flag's kind; the rest is
        // converted afterwards. On the host "a/" with "//b" gives "a/b", but with "/\x" it gives
        // "a//x", since the backslash ends the stripping and then becomes a slash.
        return add_path(a, b, c.guest);
    case op::absolute:
        // A drive in the first path wins while the folder still comes from the second: "C:x.txt"
        // against "D:\private\" gives "C:\private\x.txt". A path with both drive and root
        // directory returns unchanged, even "E:/a", and ".." is not resolved.
        return absolute_path(a, b, c.guest);
    case op::relative:
        // Removes the root path and nothing more: "C:\sys\bin" becomes "sys\bin", but
        // "//srv/share/x" loses only "//srv" and keeps the slash after it.
        return relative_path(a, c.guest);
    case op::filename:
        return filename(a, c.guest);
    case op::file_directory:
        return file_directory(a, c.guest);
    case op::root_name:
        // A colon as second character makes the first two the root name, whatever the first one
        // is, so "/:x" gives "/:" and ":x" gives nothing. A server name needs two leading
        // separators of the flag's kind and another one after the name, so "//srv" alone has none.
        return root_name(a, c.guest);
    case op::root_dir:
        // Returns the separator as it stands in the path, without converting it: "\a" gives a
        // backslash even on the host.
        return root_dir(a, c.guest);
    case op::root_path:
        return root_path(a, c.guest);
    case op::extension:
        // Searches for the last dot in the whole path, folders included: "a.b/c" gives ".b/c", and
        // replacing that with ".x" gives "a.x".
        return path_extension(a);
    case op::replace_extension:
        return replace_extension(a, b);
    }
    // Each op returns above, so only a value outside the enum would get here.
    return {};
}

// A row reads op, a, b, guest flag, expected result. Where the function takes no second argument,
// b is empty and ignored.
const std::vector<algebra_case> algebra_cases = {
    {op::add, "a", "b", H, "a/b"},
    {op::add, "a/", "/b", H, "a/b"},
    {op::add, "a/", "//b", H, "a/b"},
    {op::add, "a\\b", "c", H, "a/b/c"},
    {op::add, "a/", "///", H, "a/"},
    {op::add, "", "x\\y", H, "x/y"},
    {op::add, "", "", H, ""},
    {op::add, "x/y\\", "", G, "x\\y\\"},
    {op::add, "a/", "/\\x", H, "a//x"},
    {op::add, "C:", "x", G, "C:\\x"},
    {op::add, "C:/a", "b/c", G, "C:\\a\\b\\c"},
    {op::add, "C:\\a", "b/c", G, "C:\\a\\b\\c"},
    {op::add, "/x\\y", "z", H, "/x/y/z"},
    {op::filename, "C:\\sys\\bin\\app.exe", "", G, "app.exe"},
    {op::filename, "C:app.exe", "", G, "app.exe"},
    {op::filename, "\\sys\\bin\\", "", G, ""},
    {op::filename, "plain", "", H, "plain"},
    {op::filename, "", "", H, ""},
    {op::file_directory, "C:\\sys\\bin\\app.exe", "", G, "C:\\sys\\bin\\"},
    {op::file_directory, "C:app.exe", "", G, "C:"},
    {op::file_directory, "\\sys\\bin\\", "", G, "\\sys\\bin\\"},
    {op::file_directory, "file", "", H, ""},
    {op::root_name, "C:\\sys", "", G, "C:"},
    {op::root_name, "C:\\sys", "", H, "C:"},
    {op::root_name, "/:x", "", H, "/:"},
    {op::root_dir, "C:\\sys", "", G, "\\"},
    {op::root_dir, "C:sys", "", G, ""},
    {op::root_path, "C:\\sys", "", G, "C:\\"},
    {op::root_path, "C:sys", "", G, "C:"},
    {op::relative, "C:\\sys\\bin", "", G, "sys\\bin"},
    {op::root_name, "//srv/share/x", "", H, "//srv"},
    {op::root_dir, "//srv/share/x", "", H, "/"},
    {op::root_path, "//srv/share/x", "", H, "//srv"},
    {op::relative, "//srv/share/x", "", H, "/share/x"},
    {op::root_name, "//srv/share/x", "", G, ""},
    {op::root_name, "//srv", "", H, ""},
    {op::root_dir, "//srv", "", H, ""},
    {op::root_path, "\\\\srv\\share", "", G, "\\\\srv"},
    {op::root_path, "\\\\srv\\share", "", H, ""},
    {op::root_dir, "\\\\srv\\share", "", G, "\\"},
    {op::root_name, "", "", G, ""},
    {op::root_dir, "", "", G, ""},
    {op::root_path, "", "", G, ""},
    {op::root_name, "/", "", H, ""},
    {op::root_dir, "/", "", H, "/"},
    {op::root_path, "/", "", H, "/"},
    {op::root_name, ":x", "", G, ""},
    {op::root_path, ":x", "", G, ""},
    {op::root_dir, "/a\\b", "", H, "/"},
    {op::root_dir, "\\a", "", H, "\\"},
    {op::root_path, "/\\a", "", H, "/"},
    {op::relative, "C:x", "", G, "x"},
    {op::relative, "a\\b", "", G, "a\\b"},
    {op::absolute, "\\sys\\bin\\x.dll", "C:\\private\\", G, "C:\\sys\\bin\\x.dll"},
    {op::absolute, "x.txt", "C:\\private\\1234\\", G, "C:\\private\\1234\\x.txt"},
    {op::absolute, "C:x.txt", "D:\\private\\", G, "C:\\private\\x.txt"},
    {op::absolute, "E:\\a", "C:\\b", G, "E:\\a"},
    {op::absolute, "E:/a", "C:\\b", G, "E:/a"},
    {op::absolute, "x", "/home/u", H, "/home/u/x"},
    {op::absolute, "/etc/x", "/home/u", H, "/etc/x"},
    {op::absolute, "\\etc\\x", "/home/u", H, "\\etc\\x"},
    {op::absolute, "..\\x", "C:\\a\\", G, "C:\\a\\..\\x"},
    {op::absolute, "", "C:/a/b", G, "C:\\a\\b"},
    {op::extension, "dir/file.tar.gz", "", H, ".gz"},
    {op::extension, "a.b/c", "", H, ".b/c"},
    {op::extension, "noext", "", H, ""},
    {op::replace_extension, "a.b/c", ".x", H, "a.x"},
    {op::replace_extension, "noext", ".x", H, "noext.x"},
    {op::replace_extension, "f.txt", "", H, "f"},
};

// Shows the op as its position in the enum, counted from 0, so "op 3" in a failure message is
// filename. A new op put in the middle shifts these numbers.
std::string describe(const algebra_case &c) {
    return "op " + std::to_string(static_cast<int>(c.what)) + " '" + c.a + "' '" + c.b + "' " + (c.guest ? "G" : "H");
}

} // namespace

TEST(path_algebra, worked_examples_narrow) {
    for (const auto &c : algebra_cases) {
        // EXPECT lets the loop go on after a failure, so one run shows all the rows that fail.
        EXPECT_EQ(apply<std::string>(c, c.a, c.b), c.expected) << describe(c);
    }
}

TEST(path_algebra, worked_examples_utf16) {
    for (const auto &c : algebra_cases) {
        EXPECT_EQ(apply<std::u16string>(c, widen(c.a), widen(c.b)), widen(c.expected)) << describe(c);
    }
}

TEST(path_algebra, root_queries_and_separators) {
    EXPECT_TRUE(has_root_name(std::string("C:x"), G));
    // A drive does not imply a root directory: "C:x" has only the first, "\x" only the second.
    EXPECT_FALSE(has_root_dir(std::string("C:x"), G));
    EXPECT_TRUE(has_root_dir(std::u16string(u"\\x"), G));
    EXPECT_FALSE(has_root_name(std::u16string(u"\\x"), G));
    EXPECT_EQ(get_separator(G), '\\');
    EXPECT_EQ(get_separator(H), '/');
    EXPECT_EQ(get_separator_16(G), u'\\');
    EXPECT_EQ(get_separator_16(H), u'/');
    // Takes no guest flag: both slashes count as separators on either side.
    EXPECT_TRUE(is_separator('/'));
    EXPECT_TRUE(is_separator(u'\\'));
    EXPECT_FALSE(is_separator(':'));
    EXPECT_FALSE(is_separator(u'a'));
}

TEST(path_algebra, content_uri) {
    // The prefix must be complete and stand at the very start, but nothing needs to follow it.
    EXPECT_TRUE(is_content_uri("content://a"));
    EXPECT_TRUE(is_content_uri("content://"));
    EXPECT_FALSE(is_content_uri("content:/"));
    EXPECT_FALSE(is_content_uri("/content://"));
}

TEST(path_algebra, runtime_resource_path_resolves_against_the_root) {
    struct resource_case {
        std::string path;
        std::string expected;
    };
    // Leading "./" parts are removed, also repeated ones with extra slashes, and the rest is
    // joined to the root. A lone "." has no slash and is joined as it is. Paths with a drive or a
    // leading separator, and the empty path, come back unchanged, and ".." is kept.
    const std::vector<resource_case> cases = {
        {"./a/b", "/res/a/b"}, {".//./x", "/res/x"}, {"./", "/res"},   {".", "/res/."},
        {"C:x", "C:x"},        {"/abs", "/abs"},      {"\\abs", "\\abs"}, {"", ""},
        {"a\\b", "/res/a/b"},  {"../x", "/res/../x"},
    };
    set_runtime_resource_root(host_path("/res"));
    for (const auto &c : cases) {
        EXPECT_EQ(runtime_resource_path(host_path(c.path)).string(), c.expected) << c.path;
    }
    // The root is global state, so it is emptied again for later tests. With no root even the
    // leading "./" stays.
    set_runtime_resource_root(host_path());
    EXPECT_EQ(runtime_resource_path(host_path("./a")).string(), "./a");
}

namespace {

template <typename T>
std::vector<std::basic_string<T>> components(const std::basic_string<T> &path) {
    std::vector<std::basic_string<T>> out;
    // The iterator converts to false once it is past the last component, so an empty path never
    // enters the loop.
    for (basic_path_iterator<T> it(path); it; it++) {
        out.push_back(*it);
    }
    return out;
}

} // namespace

TEST(path_algebra, iterator_components) {
    struct iterator_case {
        std::string path;
        std::vector<std::string> expected;
    };
    // A leading separator gives an empty first component, but a trailing one adds nothing after
    // the last. In "a//b" the extra slash stays with the component before it, giving "a/" and "b".
    const std::vector<iterator_case> cases = {
        {"/a/b", {"", "a", "b"}},
        {"C:\\x\\y", {"C:", "x", "y"}},
        {"a/b/", {"a", "b"}},
        {"a//b", {"a/", "b"}},
        {"//a", {"", "", "a"}},
        {"", {}},
        {"single", {"single"}},
        {"/", {""}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(components(c.path), c.expected) << c.path;
        std::vector<std::u16string> wide;
        for (const auto &e : c.expected) {
            wide.push_back(widen(e));
        }
        EXPECT_EQ(components(widen(c.path)), wide) << c.path;
    }
}

TEST(path_algebra, iterator_past_the_end_throws) {
    basic_path_iterator<char> it(std::string("a"));
    ASSERT_TRUE(it.valid());
    it++;
    ASSERT_FALSE(it.valid());
    // Written out instead of EXPECT_THROW because the message is checked too. FAIL returns from
    // the test if nothing is thrown.
    try {
        it++;
        FAIL() << "advancing an invalid iterator must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Iterator is invalid");
    }

    // An iterator built without a path is invalid from the start, and advancing it throws as well.
    basic_path_iterator<char16_t> empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_THROW(empty++, std::runtime_error);
}
