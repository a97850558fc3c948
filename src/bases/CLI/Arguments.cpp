/*
 * Reads of the shared record look a dest up and treat missing and null alike, answering nullopt,
 * false or an empty list. Other values go to the conversions of Value, so a number 0 stays
 * distinct from an absent one in integer().
 */
#include "bases/CLI/Arguments.h"

#include "bases/Kernel/Errors.h"

namespace pwk {

bool Arguments::has(std::string_view dest) const {
    const Value* v = data_->find(dest);
    return v && !v->isNull();
}

std::optional<std::string> Arguments::str(std::string_view dest) const {
    const Value* v = data_->find(dest);
    if (!v || v->isNull()) return std::nullopt;
    return v->asString();
}

std::string Arguments::strOr(std::string_view dest, const std::string& fallback) const {
    auto s = str(dest);
    return s ? *s : fallback;
}

bool Arguments::flag(std::string_view dest) const {
    const Value* v = data_->find(dest);
    return v && v->truthy();
}

std::optional<std::int64_t> Arguments::integer(std::string_view dest) const {
    const Value* v = data_->find(dest);
    if (!v || v->isNull()) return std::nullopt;
    return v->asInt();
}

std::vector<std::string> Arguments::strings(std::string_view dest) const {
    const Value* v = data_->find(dest);
    std::vector<std::string> out;
    if (!v || v->isNull()) return out;
    if (v->isString()) {
        out.push_back(v->asString());
        return out;
    }
    for (const Value& item : v->asList())
        out.push_back(item.asString());
    return out;
}

// Setting a list as it stands could leave both records holding one list, so each gets a new List;
// other values are set unchanged.
Arguments Arguments::copy() const {
    auto d = makeDict();
    for (const auto& [key, value] : *data_) {
        if (value.isList())
            d->set(key, Value(List(value.asList())));
        else
            d->set(key, value);
    }
    return Arguments(d);
}

} // namespace pwk
