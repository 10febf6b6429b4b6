/*
 * Loads a whole file into memory and picks fields out of it at fixed offsets, without any Windows
 * API or struct overlay. read_pe walks the headers, builds the section table, then hands over to
 * Image, which turns virtual addresses into file offsets to follow imports and resources. The raw
 * version resources it collects can be passed to read_version_info, which walks their nested nodes
 * with a Reader of its own. Reads that run out of bounds throw inside, and both public functions
 * turn that into false with the message in error.
 */
#include "pe_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

constexpr std::uint32_t kImportDirectory = 1;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kVersionType = 16;
constexpr std::uint32_t kManifestType = 24;

class Reader {
public:
    explicit Reader(std::vector<unsigned char> bytes) : b_(std::move(bytes)) {}

    // Assembles a little-endian number from its highest byte down, so the bytes 4d 5a read as
    // 0x5a4d. Width must be at most 4 to fit the result.
    std::uint32_t u(std::size_t at, int width) const {
        if (at + width > b_.size()) {
            throw std::runtime_error("read past the end of the file");
        }
        std::uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) {
            v = (v << 8) | b_[at + i];
        }
        return v;
    }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u(at, 2)); }
    std::uint32_t u32(std::size_t at) const { return u(at, 4); }
    std::uint64_t u64(std::size_t at) const { return u32(at) | (static_cast<std::uint64_t>(u32(at + 4)) << 32); }

    // Unlike the numeric reads, running into the end of the data simply ends the string here.
    std::string cstr(std::size_t at) const {
        std::string s;
        while (at < b_.size() && b_[at] != 0) {
            s += static_cast<char>(b_[at++]);
        }
        return s;
    }
    std::string bytes(std::size_t at, std::size_t n) const {
        if (at + n > b_.size()) {
            throw std::runtime_error("resource past the end of the file");
        }
        return std::string(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(at + n));
    }

private:
    std::vector<unsigned char> b_;
};

struct Section {
    // The extent in memory from va, and the file offset where the section's data begins.
    std::uint32_t va, size, raw;
};

class Image {
public:
    Image(const Reader& r, std::vector<Section> sections) : r_(r), sections_(std::move(sections)) {}

    // With a section at va 0x1000 and raw 0x400, address 0x1010 gives offset 0x410. The end of a
    // section is exclusive.
    std::size_t offset(std::uint32_t rva) const {
        for (const Section& s : sections_) {
            if (rva >= s.va && rva < s.va + s.size) {
                return s.raw + (rva - s.va);
            }
        }
        throw std::runtime_error("address outside every section");
    }

    void imports(std::uint32_t dir_rva, PeImage* out) const {
        // Descriptors are 20 bytes each and the list has no count: one with a zero name address
        // ends it.
        for (std::size_t d = offset(dir_rva);; d += 20) {
            // The lookup table at offset 0 may be absent; the address table at offset 16 then
            // supplies the names.
            const std::uint32_t names = r_.u32(d) != 0 ? r_.u32(d) : r_.u32(d + 16);
            const std::uint32_t dll_name = r_.u32(d + 12);
            if (dll_name == 0) {
                return;
            }
            // Descriptors that repeat a DLL name add to the same list, and a DLL with no functions
            // still gets an entry.
            auto& functions = out->imports[r_.cstr(offset(dll_name))];
            for (std::size_t t = offset(names);; t += 8) {
                const std::uint64_t thunk = r_.u64(t);
                if (thunk == 0) {
                    break;
                }
                // The top bit marks an import by number, kept as "#16" for ordinal 16. Otherwise
                // the value is the address of a two-byte hint followed by the name, hence the + 2.
                const bool by_ordinal = (thunk >> 63) != 0;
                functions.push_back(by_ordinal ? "#" + std::to_string(thunk & 0xffff)
                                               : r_.cstr(offset(static_cast<std::uint32_t>(thunk)) + 2));
            }
        }
    }

    // Collects every leaf below the given directory (names, then languages).
    void leaves(std::size_t root, std::size_t dir, std::vector<std::string>* out) const {
        // Named and numbered entries are counted separately but lie in one array after the 16-byte
        // header.
        const std::size_t entries = r_.u16(dir + 12) + r_.u16(dir + 14);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint32_t target = r_.u32(dir + 16 + i * 8 + 4);
            if ((target & 0x80000000u) != 0) {
                // The high bit marks a subdirectory. Its offset counts from the resource root, not
                // from the current directory, which is why root is passed down unchanged.
                leaves(root, root + (target & 0x7fffffffu), out);
            } else {
                const std::size_t data = root + target;
                // The data entry itself is found relative to root, but the address inside it is a
                // virtual one and has to go through offset().
                out->push_back(r_.bytes(offset(r_.u32(data)), r_.u32(data + 4)));
            }
        }
    }

    // Every resource of the given numbered type.
    void resources(std::uint32_t dir_rva, std::uint32_t type, std::vector<std::string>* out) const {
        const std::size_t root = offset(dir_rva);
        const std::size_t entries = r_.u16(root + 12) + r_.u16(root + 14);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint32_t id = r_.u32(root + 16 + i * 8);
            const std::uint32_t target = r_.u32(root + 16 + i * 8 + 4);
            // Entries identified by a name have the high bit set in id, so they can't equal a
            // small type number.
            if (id == type && (target & 0x80000000u) != 0) {
                leaves(root, root + (target & 0x7fffffffu), out);
            }
        }
    }

private:
    // Held by reference, so the Reader must outlive the Image.
    const Reader& r_;
    std::vector<Section> sections_;
};

}  // namespace

// Fields are filled as they are read, so out may be partly set on failure. Imports and resources
// are appended to what out holds; pass a fresh PeImage.
bool read_pe(const std::string& path, PeImage* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Reader r(std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    try {
        if (r.u16(0) != 0x5a4d) {
            *error = "no MZ header";
            return false;
        }
        const std::size_t pe = r.u32(0x3c);
        if (r.u32(pe) != 0x00004550) {
            *error = "no PE signature";
            return false;
        }
        const std::size_t coff = pe + 4;
        out->machine = r.u16(coff);
        out->timestamp = r.u32(coff + 4);
        const std::size_t section_count = r.u16(coff + 2);
        const std::size_t optional = coff + 20;
        const std::size_t optional_size = r.u16(coff + 16);
        out->magic = r.u16(optional);
        if (out->magic != 0x20b) {
            *error = "not PE32+";
            return false;
        }
        out->subsystem = r.u16(optional + 68);
        const std::uint32_t directory_count = r.u32(optional + 108);
        auto directory = [&](std::uint32_t index) {
            // An index beyond the declared count gives 0, the same as an empty directory, so the
            // callers need one test for both.
            return index < directory_count ? r.u32(optional + 112 + index * 8) : 0;
        };

        std::vector<Section> sections;
        for (std::size_t i = 0; i < section_count; ++i) {
            // The section table follows the optional header, whose length is taken from the COFF
            // header rather than assumed.
            const std::size_t s = optional + optional_size + i * 40;
            const std::uint32_t virtual_size = r.u32(s + 8);
            const std::uint32_t raw_size = r.u32(s + 16);
            // The larger size is the extent, so stored bytes beyond the virtual size can still be
            // addressed.
            sections.push_back({r.u32(s + 12), virtual_size > raw_size ? virtual_size : raw_size, r.u32(s + 20)});
        }
        const Image image(r, sections);
        if (directory(kImportDirectory) != 0) {
            image.imports(directory(kImportDirectory), out);
        }
        if (directory(kResourceDirectory) != 0) {
            image.resources(directory(kResourceDirectory), kManifestType, &out->manifests);
            image.resources(directory(kResourceDirectory), kVersionType, &out->versions);
        }
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

namespace {

// One node of a version resource: length, value length, type, UTF-16 key,
// value, children, each part aligned to four bytes.
struct VersionNode {
    std::string key;
    std::size_t value_at = 0;
    std::size_t value_size = 0;  // in bytes
    std::size_t children_at = 0;
    // Not rounded up; callers align it to find the next sibling.
    std::size_t end = 0;
};

VersionNode version_node(const Reader& r, std::size_t at) {
    VersionNode n;
    const std::size_t length = r.u16(at);
    const std::size_t value_length = r.u16(at + 2);
    const bool text = r.u16(at + 4) == 1;
    // Besides rejecting malformed data, this guarantees that end lies past at, so the loops over
    // siblings move forward.
    if (length < 6) {
        throw std::runtime_error("version node shorter than its header");
    }
    n.end = at + length;
    std::size_t p = at + 6;
    for (std::uint16_t c = r.u16(p); c != 0; c = r.u16(p)) {
        n.key += c < 0x80 ? static_cast<char>(c) : '?';
        p += 2;
    }
    // Skips the key's terminator, then rounds up to four. For "VS_VERSION_INFO" at 0, the
    // terminator is at 36, so the value starts at 40.
    p = (p + 2 + 3) & ~std::size_t{3};
    n.value_at = p;
    // Text nodes count their value in UTF-16 units, others in bytes: a text length of 7 means 14
    // bytes.
    n.value_size = text ? value_length * 2 : value_length;
    n.children_at = (p + n.value_size + 3) & ~std::size_t{3};
    // Rounding can carry children_at up to three bytes past the end of a node without children,
    // which is allowed.
    if (n.children_at > n.end + 3) {
        throw std::runtime_error("version node's value runs past its end");
    }
    return n;
}

// Stops at the first zero unit or at the given size, and ignores an odd last byte. Characters
// outside ASCII become '?'.
std::string utf16_text(const Reader& r, std::size_t at, std::size_t bytes) {
    std::string s;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const std::uint16_t c = r.u16(at + i);
        if (c == 0) {
            break;
        }
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return s;
}

}  // namespace

bool read_version_info(const std::string& resource, VersionInfo* out, std::string* error) {
    const Reader r(std::vector<unsigned char>(resource.begin(), resource.end()));
    try {
        const VersionNode root = version_node(r, 0);
        // The 52 bytes of fixed info cover both version numbers read below.
        if (root.key != "VS_VERSION_INFO" || root.value_size < 52 || r.u32(root.value_at) != 0xfeef04bdu) {
            *error = "no VS_VERSION_INFO with a fixed file info";
            return false;
        }
        // Each 32-bit word holds two parts, the high half first: 0x00010002 and 0x00030004 give 1,
        // 2, 3, 4.
        auto four = [&](std::size_t at) {
            return std::vector<std::uint16_t>{
                static_cast<std::uint16_t>(r.u32(at) >> 16), static_cast<std::uint16_t>(r.u32(at) & 0xffff),
                static_cast<std::uint16_t>(r.u32(at + 4) >> 16), static_cast<std::uint16_t>(r.u32(at + 4) & 0xffff)};
        };
        out->file_version = four(root.value_at + 8);
        out->product_version = four(root.value_at + 16);
        for (std::size_t c = root.children_at; c < root.end;) {
            const VersionNode child = version_node(r, c);
            // Once a language is set, later string blocks are passed over, so language must be
            // empty on entry for any strings to be read.
            if (child.key == "StringFileInfo" && child.children_at < child.end && out->language.empty()) {
                const VersionNode table = version_node(r, child.children_at);
                out->language = table.key;
                for (std::size_t s = table.children_at; s < table.end;) {
                    const VersionNode entry = version_node(r, s);
                    // A repeated key keeps its last value.
                    out->strings[entry.key] = utf16_text(r, entry.value_at, entry.value_size);
                    s = (entry.end + 3) & ~std::size_t{3};
                }
            }
            c = (child.end + 3) & ~std::size_t{3};
        }
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}
