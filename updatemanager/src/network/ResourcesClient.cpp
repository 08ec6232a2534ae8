/*
 * Fetches a URL through an HttpTransfer and parses the reply as JSON into a property tree. GetJson
 * opens the transfer, checks that the reply was accepted, reads a bounded body and parses it only
 * if the transfer completed. Failures come back as false with a text, taken from the transfer or,
 * for a reply that cannot be parsed, composed by ParseBody.
 */
#include "network/ResourcesClient.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "basictools/JsonReader.h"
#include "network/RedactedUrl.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "web";

void LogReceivedBody(const std::string& body)
{
    CLog::GetInstance()->Log(kCategory, CLog::Debug, "Received:\n", body);
}

// failure names shownUrl, the address that answered body.
bool ParseBody(const std::string& body, const std::string& shownUrl,
               boost::property_tree::ptree& tree, std::string& failure)
{
    try
    {
        ParseJson(body, tree);
        return true;
    }
    catch (const JsonBoundError& error)
    {
        // Refused unparsed, and not written to a log line either: a reply like
        // this is more likely hostile than broken.
        CLog::GetInstance()->Log(kCategory, CLog::Error,
                                 "Resources response beyond the bounds of a reply: ", error.what());
        failure =
            FailureText(Failure::ReplyBeyondBounds, {{"URL", shownUrl}, {"WHAT", error.message()}});
        return false;
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error,
                                 "Invalid json format Response: ", error.what());
        failure = FailureText(
            Failure::ReplyNotJson,
            {{"URL", shownUrl}, {"WHAT", error.message()}, {"N", std::to_string(error.line())}});
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Fatal error reading json response.");
        failure = shownUrl + ": its reply cannot be read: " + error.what();
    }
    // Reached only from the two handlers that do not return, so the body is logged for a reply
    // that failed to parse, not for one beyond the bounds.
    LogReceivedBody(body);
    return false;
}
}  // namespace

// For callers that need only success or failure; the failure text is dropped.
bool GetJson(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
             const std::map<std::string, std::string>& headers)
{
    std::string failure;
    return GetJson(transfer, url, tree, headers, failure);
}

bool GetJson(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
             const std::map<std::string, std::string>& headers, std::string& failure)
{
    failure.clear();
    transfer.Open(url, headers);
    if (!transfer.Accepted())
    {
        failure = transfer.Failure();
        return false;
    }

    // A reply is read no further than the largest document the reader takes.
    std::ostringstream body;
    // A false result ends the call before State is looked at, so a truncated body never reaches
    // the parser.
    if (!transfer.ReadBody(body, static_cast<int64_t>(kMaxJsonBytes)))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Resources response larger than ",
                                 kMaxJsonBytes, " bytes, not read further.");
        failure = transfer.Failure();
        return false;
    }
    // Taken before the switch because its failing branches return without setting a text;
    // ParseBody replaces it when parsing fails.
    failure = transfer.Failure();
    switch (transfer.State())
    {
        case TransferState::Complete:
            // ParseBody puts this address into failure texts, so the user information is removed
            // first.
            return ParseBody(body.str(), UrlWithoutUserInfo(url), tree, failure);
        case TransferState::Interrupted:
            CLog::GetInstance()->Log(kCategory, CLog::Error,
                                     "Failed to get resources, connection interrupted.");
            return false;
        case TransferState::ConnectionFailed:
            CLog::GetInstance()->Log(kCategory, CLog::Error,
                                     "Failed to get resources, connection failed.");
            return false;
        // A state not named above counts as a failure, so the body read so far is discarded.
        default:
            CLog::GetInstance()->Log(kCategory, CLog::Error,
                                     "Failed to get resources. Unknown error.");
            return false;
    }
}

}  // namespace Korvane::UpdateManager
