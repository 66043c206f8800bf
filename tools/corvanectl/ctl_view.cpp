/*
 * Keeps a picture of the deployments on one connection, built from the service's notifications,
 * and turns changes into events that carry both a text line and a JSON line. apply() takes the
 * notifications in the order they arrive: it parses a status into a new record, compares that with
 * the stored one, collects the differences and only then stores the new record. Other
 * notifications become an event without touching the picture. table() and json() print the picture
 * as the last apply() left it. Both forms of output share helpers that leave out unknown values.
 */
#include "ctl_view.h"

#include <algorithm>
#include <memory>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A null object, a missing key and a value of another type all give "", so the callers treat
// absent and empty alike.
std::string string_member(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// The printed text belongs to cJSON and is released after the copy. A missing value or a failed
// print gives "null", which is still valid JSON.
std::string compact(const cJSON* value)
{
    if (!value)
        return "null";
    char* text = cJSON_PrintUnformatted(value);
    std::string out = text ? text : "null";
    cJSON_free(text);
    return out;
}

// An empty value leaves the key out instead of writing "".
void add_string(cJSON* object, const char* key, const std::string& value)
{
    if (!value.empty())
        cJSON_AddStringToObject(object, key, value.c_str());
}

// Takes over the tree and deletes it on return, so the caller's pointer is empty afterwards.
std::string take_compact(json_ptr object)
{
    return compact(object.get());
}

// The key under which the site stands is its id. A code is read only together with an error, and
// has_error keeps an empty error text apart from no error. A protocol of 0 counts as unknown in
// the functions below.
site_view parse_site(const cJSON* member)
{
    site_view s;
    s.id = member->string ? member->string : "";
    s.status = string_member(member, "status");
    s.gateway = string_member(member, "gw-id");
    s.host = string_member(member, "host");
    s.ip = string_member(member, "ip");
    const cJSON* protocol = cJSON_GetObjectItemCaseSensitive(member, "protocol-version");
    if (cJSON_IsNumber(protocol))
        s.protocol = static_cast<long>(protocol->valuedouble);
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(member, "error");
    if (cJSON_IsString(error)) {
        s.has_error = true;
        s.error = error->valuestring;
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(member, "code");
        if (cJSON_IsNumber(code))
            s.code = static_cast<long>(code->valuedouble);
    }
    return s;
}

std::string address_text(const site_view& s)
{
    if (s.host.empty())
        return s.ip;
    if (s.ip.empty() || s.ip == s.host)
        return s.host;
    return s.host + " (" + s.ip + ")";
}

std::string error_text(const site_view& s)
{
    return s.has_error ? s.error + " (code " + std::to_string(s.code) + ")" : "";
}

// The error bypasses add_string(), so even an empty text appears along with its code.
void add_site_members(cJSON* object, const site_view& s)
{
    add_string(object, "status", s.status);
    add_string(object, "gateway", s.gateway);
    add_string(object, "host", s.host);
    add_string(object, "ip", s.ip);
    if (s.protocol)
        cJSON_AddNumberToObject(object, "protocol-version", static_cast<double>(s.protocol));
    if (s.has_error) {
        cJSON_AddStringToObject(object, "error", s.error.c_str());
        cJSON_AddNumberToObject(object, "code", static_cast<double>(s.code));
    }
}

// Optional pieces are added in a fixed order. A site with only a status gives "d/a: down"; one
// with a gateway and an error gives "d/b: down via g2, last error: Connection refused (code 12)".
view_event site_event(const std::string& deployment, const site_view& s)
{
    std::string text = deployment + "/" + s.id + ": " + s.status;
    if (!s.gateway.empty())
        text += " via " + s.gateway;
    if (std::string address = address_text(s); !address.empty())
        text += " at " + address;
    if (s.protocol)
        text += ", protocol " + std::to_string(s.protocol);
    if (s.has_error)
        text += ", last error: " + error_text(s);

    // cJSON prints members in the order they were added, so the event and its names come before
    // the details.
    json_ptr json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "event", "site");
    cJSON_AddStringToObject(json.get(), "deployment", deployment.c_str());
    cJSON_AddStringToObject(json.get(), "site", s.id.c_str());
    add_site_members(json.get(), s);
    return {text, take_compact(std::move(json))};
}

// Members with an empty value are dropped, so callers may pass a value without checking it first.
view_event deployment_event(const char* kind, const std::string& id, const std::string& text,
                            const std::vector<std::pair<const char*, std::string>>& members)
{
    json_ptr json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "event", kind);
    cJSON_AddStringToObject(json.get(), "deployment", id.c_str());
    for (const auto& [key, value] : members)
        add_string(json.get(), key, value);
    return {id + ": " + text, take_compact(std::move(json))};
}

// The comma appears only when both addresses are set; without any the result is "".
std::string joined_addresses(const deployment_view& d)
{
    std::string out = d.tun_ip4;
    if (!d.tun_ip6.empty())
        out += (out.empty() ? "" : ", ") + d.tun_ip6;
    return out;
}

} // namespace

// The pointer leads into `deployments`, so it must not be kept across an apply(), which can move
// or erase the elements. An unknown id gives null.
const deployment_view* ctl_view::find(const std::string& id) const
{
    for (const deployment_view& d : deployments)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Events come in a fixed order: deployment, error, tunnel address, new or changed sites, removed
// sites. The result is empty when a status changes nothing or cannot be used.
std::vector<view_event> ctl_view::apply(const std::string& method, const cJSON* params)
{
    std::vector<view_event> events;
    if (method != "status") {
        std::string deployment = string_member(params, "id");
        std::string site = string_member(params, "site-id");
        json_ptr json(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(json.get(), "event", method.c_str());
        std::string text;
        // Without a deployment id, even these two methods take the general branch below, which
        // shows the params as they came.
        if ((method == "send-to" || method == "send-to-error") && !deployment.empty()) {
            cJSON_AddStringToObject(json.get(), "deployment", deployment.c_str());
            cJSON_AddStringToObject(json.get(), "site", site.c_str());
            const cJSON* message = cJSON_GetObjectItemCaseSensitive(params, "message");
            if (method == "send-to") {
                text = deployment + "/" + site + ": message from the gateway: " + compact(message);
                // The copy is needed because `params` stays with the caller while the event's tree
                // deletes all it holds. Without a message the text says null and the JSON has no
                // such member.
                cJSON_AddItemToObject(json.get(), "message", cJSON_Duplicate(message, true));
            } else {
                text = deployment + "/" + site + ": message not delivered: the site has no tunnel";
            }
        } else {
            text = method + (params ? ": " + compact(params) : "");
            if (params)
                cJSON_AddItemToObject(json.get(), "params", cJSON_Duplicate(params, true));
        }
        events.push_back({text, take_compact(std::move(json))});
        return events;
    }

    std::string id = string_member(params, "id");
    const cJSON* sites = cJSON_GetObjectItemCaseSensitive(params, "sites");
    // A status without an id or without an object of sites is ignored, and the picture stays as it
    // was.
    if (id.empty() || !cJSON_IsObject(sites))
        return events;
    std::string error = string_member(params, "error");
    auto at = std::find_if(deployments.begin(), deployments.end(),
                           [&](const deployment_view& d) { return d.id == id; });

    // A deployment always has sites, so a status without any is the last word about it.
    if (!sites->child) {
        // The removal is reported even for a deployment that was not in the picture.
        if (at != deployments.end())
            deployments.erase(at);
        events.push_back(deployment_event(
            "deployment-removed", id, "removed" + (error.empty() ? "" : ": " + error), {{"error", error}}));
        return events;
    }

    // Built from this status alone: a value that is missing now becomes unknown and is not carried
    // over from the old record.
    deployment_view next;
    next.id = id;
    next.tun_ip4 = string_member(params, "tun-ip4");
    next.tun_ip6 = string_member(params, "tun-ip6");
    for (const cJSON* member = sites->child; member; member = member->next)
        if (cJSON_IsObject(member))
            next.sites.push_back(parse_site(member));

    // Points at the stored element itself, so `deployments` must not change until the comparisons
    // below are done. Null means that this is the first status for the id.
    const deployment_view* previous = at != deployments.end() ? &*at : nullptr;
    if (!previous)
        events.push_back(deployment_event("deployment", id,
                                          "deployed, " + std::to_string(next.sites.size()) +
                                              (next.sites.size() == 1 ? " site" : " sites"),
                                          {}));
    // Not compared with earlier statuses, so each one that carries an error reports it.
    if (!error.empty())
        events.push_back(deployment_event("deployment-error", id, "error: " + error, {{"error", error}}));
    // A first status reports an address only if it has one. Later any difference counts, also the
    // loss of the last address, which prints "no tunnel address".
    if (previous ? previous->tun_ip4 != next.tun_ip4 || previous->tun_ip6 != next.tun_ip6
                 : !joined_addresses(next).empty()) {
        std::string addresses = joined_addresses(next);
        events.push_back(deployment_event(
            "tunnel-address", id, addresses.empty() ? "no tunnel address" : "tunnel address " + addresses,
            {{"tun-ip4", next.tun_ip4}, {"tun-ip6", next.tun_ip6}}));
    }
    for (const site_view& s : next.sites) {
        const site_view* old = nullptr;
        if (previous)
            for (const site_view& o : previous->sites)
                if (o.id == s.id)
                    old = &o;
        // The whole site is compared, so repeating the same status gives no event.
        if (!old || !(*old == s))
            events.push_back(site_event(id, s));
    }
    // Looks the other way round, for sites that the old record has and the new one lacks.
    if (previous)
        for (const site_view& o : previous->sites)
            if (std::none_of(next.sites.begin(), next.sites.end(),
                             [&](const site_view& s) { return s.id == o.id; })) {
                json_ptr json(cJSON_CreateObject(), cJSON_Delete);
                cJSON_AddStringToObject(json.get(), "event", "site-removed");
                cJSON_AddStringToObject(json.get(), "deployment", id.c_str());
                cJSON_AddStringToObject(json.get(), "site", o.id.c_str());
                events.push_back({id + "/" + o.id + ": removed", take_compact(std::move(json))});
            }

    // Replacing the record has to come last, as `previous` points at the element overwritten here.
    if (previous)
        *at = std::move(next);
    else
        deployments.push_back(std::move(next));
    return events;
}

std::string ctl_view::table() const
{
    if (deployments.empty())
        return "no deployments on this connection\n";
    std::vector<std::vector<std::string>> rows{
        {"DEPLOYMENT", "SITE", "STATE", "GATEWAY", "ADDRESS", "PROTOCOL", "LAST ERROR"}};
    auto or_dash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    for (const deployment_view& d : deployments)
        for (const site_view& s : d.sites)
            rows.push_back({d.id, s.id, or_dash(s.status), or_dash(s.gateway), or_dash(address_text(s)),
                            s.protocol ? std::to_string(s.protocol) : "-", or_dash(error_text(s))});
    // Widths are measured over all rows, the header included, before anything is printed. With
    // DEPLOYMENT at 10 characters, an id "d" gets 10 - 1 + 2 = 11 blanks.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last column is not padded, so lines do not end in blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    // Makes one empty line appear before the first address line, and none when no deployment has
    // an address.
    bool blank = false;
    for (const deployment_view& d : deployments) {
        std::string addresses = joined_addresses(d);
        if (addresses.empty())
            continue;
        if (!blank)
            out += "\n";
        blank = true;
        out += d.id + ": tunnel address " + addresses + "\n";
    }
    return out;
}

std::string ctl_view::json() const
{
    json_ptr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON* list = cJSON_AddArrayToObject(root.get(), "deployments");
    for (const deployment_view& d : deployments) {
        // `dep` and `site` need no json_ptr: each is handed to its array, and deleting the root
        // releases them all.
        cJSON* dep = cJSON_CreateObject();
        cJSON_AddStringToObject(dep, "id", d.id.c_str());
        add_string(dep, "tun-ip4", d.tun_ip4);
        add_string(dep, "tun-ip6", d.tun_ip6);
        // The array is added even when there are no sites, so a reader finds the key in each
        // deployment.
        cJSON* sites = cJSON_AddArrayToObject(dep, "sites");
        for (const site_view& s : d.sites) {
            cJSON* site = cJSON_CreateObject();
            cJSON_AddStringToObject(site, "id", s.id.c_str());
            add_site_members(site, s);
            cJSON_AddItemToArray(sites, site);
        }
        cJSON_AddItemToArray(list, dep);
    }
    return take_compact(std::move(root));
}
