/*
 * Parses vector files into records whose values stay text until a test asks for them. loadVectors
 * splits each line into kind, fields and comment; text and bytes then look a field up, and bytes
 * converts it through fromHex. Malformed hex therefore surfaces when the field is read, not when
 * the file is loaded.
 */
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

const std::string& Vector::text(const std::string& name) const
{
    auto it = fields.find(name);
    if (it == fields.end())
        throw std::runtime_error("missing field " + name + " at " + where());
    return it->second;
}

Bytes Vector::bytes(const std::string& name) const
{
    const std::string& value = text(name);
    // A value such as 0A0B*3 expands to the six bytes 0A 0B 0A 0B 0A 0B; without a star the whole
    // value is plain hex.
    size_t star = value.find('*');
    if (star == std::string::npos)
        return fromHex(value);
    Bytes unit = fromHex(value.substr(0, star));
    size_t count = std::stoul(value.substr(star + 1));
    Bytes out;
    out.reserve(unit.size() * count);
    for (size_t i = 0; i < count; i++)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

std::string Vector::where() const
{
    return kind + " line " + std::to_string(line) + " " + comment;
}

std::vector<Vector> loadVectors(const std::string& fileName, const std::string& kind)
{
    std::ifstream in(std::string(KYT_TEST_DATA) + "/vectors/" + fileName);
    if (!in)
        throw std::runtime_error("test data missing: cannot open vector file " + std::string(KYT_TEST_DATA) + "/vectors/" + fileName);
    std::vector<Vector> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts skipped lines too, so the number in error messages matches the file.
        number++;
        Vector v;
        v.line = number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            v.comment = line.substr(hash + 1);
            // The comment is cut off before splitting, so its words are never taken for fields.
            line.resize(hash);
        }
        std::istringstream words(line);
        if (!(words >> v.kind))
            continue;
        // Filtering comes before the fields are parsed, so a bad field in a line of another kind
        // raises no error.
        if (!kind.empty() && v.kind != kind)
            continue;
        std::string pair;
        while (words >> pair) {
            size_t eq = pair.find('=');
            if (eq == std::string::npos)
                throw std::runtime_error("bad field in " + fileName + " line " + std::to_string(number));
            // Splits at the first equals sign, so a value may contain more of them; a repeated
            // name keeps its last value.
            v.fields[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        out.push_back(std::move(v));
    }
    return out;
}

Bytes fromHex(const std::string& hex)
{
    if (hex.size() % 2)
        throw std::runtime_error("odd hex length: " + hex);
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string toHex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
