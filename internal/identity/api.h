// The typed client of the identity service's HTTP API: JSON over HTTP, one request per
// operation, answers told apart by status. Each operation has the same pieces: a request
// builder (newXRequest), a raw call on Client (x: the answer with its body unread), an
// answer record (XResponse), its parser (parseXResponse) and the call that sends and
// parses (xWithResponse on ClientWithResponses). Operations with a JSON body also take
// the body as a content type and bytes (the ...WithBody forms).
//
// Errors come from building the request (a server address that does not parse), a
// request editor, the transport (a cancelled context included) and reading or decoding
// the answer; each is returned unchanged, nothing is retried or logged. A status the
// operation does not type, or a typed one whose content type does not hold "json", is
// no error: the record comes back with only body and httpResponse.
//
// A Client holds nothing that changes after it is made: any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tarvo::identity::api {

using Time = std::chrono::system_clock::time_point;

// ---- Enumerations: a decoded record keeps whatever the service sent; valid() tells
// whether it is one of the listed values, compared exactly.

struct AuditEntryAction {
  std::string value;  // "add-member", "create-group", "delete-group", "remove-member"
  bool valid() const;
};
struct IdentityProvider {
  std::string value;  // "discord", "github"
  bool valid() const;
};
struct LinkedProvider {
  std::string value;  // "discord", "github"
  bool valid() const;
};
struct LinkedLinked {
  bool value = false;  // only true is valid
  bool valid() const { return value; }
};
struct GithubFinish202JSONResponseBodyStatus {
  std::string value;  // "pending", "slow_down"
  bool valid() const;
};

// ---- Records, fields in declaration order (which is the order they are written in).
// std::optional marks a field written only when present and read as absent when
// missing or null; keys a record does not list are ignored when reading.

struct Avatar {
  int64_t height = 0;
  std::string id;
  std::string source;
  int64_t width = 0;
};

struct Identity {
  std::optional<Avatar> avatar;
  std::string handle;
  std::string id;
  Time provedAt{};
  IdentityProvider provider;
};

struct Token {
  std::string account;
  std::optional<Time> expiresAt;
  std::string handle;
  std::string token;
};

struct TokenInfo {
  std::string audience;
  Time createdAt{};
  std::optional<bool> current;
  std::optional<Time> expiresAt;
  std::string id;
  std::string name;
  std::optional<bool> revoked;
};

struct Whoami {
  std::string account;
  std::optional<Avatar> avatar;
  bool avatarUploadEnabled = false;
  Time createdAt{};
  std::vector<std::string> groups;
  std::string handle;
  std::vector<Identity> identities;
  TokenInfo token;  // the token the call was made with
  std::optional<Avatar> uploadedAvatar;
};

struct Account {
  std::string account;
  Time createdAt{};
  std::vector<std::string> groups;
  std::string handle;
  std::vector<Identity> identities;
};

struct Group {
  Time createdAt{};
  std::string createdBy;
  std::string description;
  int64_t members = 0;  // how many
  std::string name;
};

struct Member {
  std::string account;
  Time addedAt{};
  std::string addedBy;
  std::string handle;
  std::vector<Identity> identities;
};

struct GroupDetail {
  Time createdAt{};
  std::string createdBy;
  std::string description;
  std::vector<Member> members;
  std::string name;
};

struct AuditEntry {
  std::optional<std::string> account;
  AuditEntryAction action;
  std::string actor;
  Time at{};
  std::string group;
  std::optional<std::string> handle;
  int64_t id = 0;
};

struct Device {
  std::string deviceCode;
  int64_t expiresIn = 0;
  int64_t interval = 0;
  std::string userCode;
  std::string verificationUri;
};

struct Linked {
  std::string handle;
  LinkedLinked linked;
  LinkedProvider provider;
};

// The service's explanation of a refusal.
struct Error {
  std::string error;
};

// Answers without a record of their own.
struct ProvidersAnswer {
  bool discord = false;
  bool github = false;
};
struct DiscordStartAnswer {
  std::string url;
};
struct GithubFinishAnswer {
  GithubFinish202JSONResponseBodyStatus status;
};
struct SearchAccountsAnswer {
  std::vector<Account> accounts;
  int64_t total = 0;
};
struct ListGroupsAnswer {
  std::vector<Group> groups;
};
struct GroupAuditAnswer {
  std::vector<AuditEntry> entries;
};
struct HandoffAnswer {
  std::string code;
};
struct ListTokensAnswer {
  std::vector<TokenInfo> tokens;
};

// Request bodies, sent as compact JSON.
struct ExchangeJSONRequestBody {
  std::string code;
  std::optional<std::string> codeVerifier;
  std::string redirectUri;
};
struct GithubFinishJSONRequestBody {
  std::string deviceCode;
};
struct SelectAvatarJSONRequestBody {
  std::string source;
};
struct CreateGroupJSONRequestBody {
  std::optional<std::string> description;
  std::string name;
};
struct HandoffJSONRequestBody {
  std::optional<std::string> codeChallenge;
  std::string redirectUri;
};
struct MintTokenJSONRequestBody {
  std::optional<std::string> name;
};

// Query parameters, sent in this order, each only when present.
struct DiscordCallbackParams {
  std::optional<std::string> code, state, error;
};
struct SearchAccountsParams {
  std::optional<std::string> q;
  std::optional<int64_t> limit, offset;
};
struct AvatarParams {
  std::optional<int64_t> size;
  std::optional<std::string> source;
};
struct GroupAuditParams {
  std::optional<int64_t> limit;
};

// ---- Answer records

// Status and headers of an answer whose body has been read.
struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  http::Headers header;
};

struct Answer {
  std::string body;
  std::optional<HttpResponse> httpResponse;

  std::string status() const { return httpResponse ? httpResponse->status : std::string(); }
  int statusCode() const { return httpResponse ? httpResponse->statusCode : 0; }
  std::string contentType() const;
};

struct Headers429 {
  std::optional<std::string> retryAfter;
};

struct HealthzResponse : Answer {};
struct ProvidersResponse : Answer {
  std::optional<ProvidersAnswer> json200;
};
struct LogoutResponse : Answer {
  std::optional<Error> json403, json500;
};
struct DiscordCallbackResponse : Answer {};
struct DiscordStartResponse : Answer {
  std::optional<DiscordStartAnswer> json200;
  std::optional<Error> json401, json403, json429, json500, json501;
  std::optional<Headers429> headers429;
};
struct GithubStartResponse : Answer {
  std::optional<Device> json200;
  std::optional<Error> json401, json403, json429, json501, json502;
  std::optional<Headers429> headers429;
};
struct GithubFinishResponse : Answer {
  std::optional<Linked> json200;
  std::optional<Token> json201;
  std::optional<GithubFinishAnswer> json202;
  std::optional<Error> json400, json403, json409, json500, json501, json502;
};
struct SearchAccountsResponse : Answer {
  std::optional<SearchAccountsAnswer> json200;
  std::optional<Error> json401, json403, json500;
};
struct AvatarResponse : Answer {
  std::optional<Error> json400, json401, json404, json502;
};
struct UploadAvatarResponse : Answer {
  std::optional<Avatar> json201;
  std::optional<Error> json401, json413, json415, json429, json500, json502, json503;
  std::optional<Headers429> headers429;
};
struct SelectAvatarResponse : Answer {
  std::optional<Error> json400, json401;
};
struct RemoveAvatarResponse : Answer {
  std::optional<Error> json401, json500;
};
struct ExchangeResponse : Answer {
  std::optional<Token> json201;
  std::optional<Error> json400, json403;
};
struct ListGroupsResponse : Answer {
  std::optional<ListGroupsAnswer> json200;
  std::optional<Error> json401, json403, json500;
};
struct CreateGroupResponse : Answer {
  std::optional<Group> json201;
  std::optional<Error> json400, json401, json403, json409, json500;
};
struct GroupAuditResponse : Answer {
  std::optional<GroupAuditAnswer> json200;
  std::optional<Error> json401, json403, json500;
};
struct GetGroupResponse : Answer {
  std::optional<GroupDetail> json200;
  std::optional<Error> json401, json403, json404, json500;
};
struct DeleteGroupResponse : Answer {
  std::optional<Error> json401, json403, json404, json500;
};
struct AddMemberResponse : Answer {
  std::optional<Error> json401, json403, json404, json500;
};
struct RemoveMemberResponse : Answer {
  std::optional<Error> json401, json403, json404, json500;
};
struct HandoffResponse : Answer {
  std::optional<HandoffAnswer> json200;
  std::optional<Error> json400, json401, json403, json500;
};
struct SignOutResponse : Answer {
  std::optional<Error> json401, json403, json500;
};
struct ListTokensResponse : Answer {
  std::optional<ListTokensAnswer> json200;
  std::optional<Error> json401, json403, json500;
};
struct MintTokenResponse : Answer {
  std::optional<Token> json201;
  std::optional<Error> json401, json403;
};
struct RevokeTokenResponse : Answer {
  std::optional<Error> json401, json403, json404, json500;
};
struct WhoamiResponse : Answer {
  std::optional<Whoami> json200;
  std::optional<Error> json401, json500;
};

// ---- Request builders: server is the service's base address, ending in "/". Path
// parameters are escaped as one segment each; a base address with a path keeps it in
// front of every operation's path.

using Request = http::ClientRequest;

base::Result<Request> newHealthzRequest(std::string_view server);
base::Result<Request> newProvidersRequest(std::string_view server);
base::Result<Request> newLogoutRequest(std::string_view server);
base::Result<Request> newDiscordCallbackRequest(std::string_view server, const DiscordCallbackParams* params);
base::Result<Request> newDiscordStartRequest(std::string_view server);
base::Result<Request> newGithubStartRequest(std::string_view server);
base::Result<Request> newGithubFinishRequest(std::string_view server, const GithubFinishJSONRequestBody& body);
base::Result<Request> newGithubFinishRequestWithBody(std::string_view server, std::string_view contentType,
                                                     std::string body);
base::Result<Request> newSearchAccountsRequest(std::string_view server, const SearchAccountsParams* params);
base::Result<Request> newAvatarRequest(std::string_view server, const AvatarParams* params);
base::Result<Request> newUploadAvatarRequestWithBody(std::string_view server, std::string_view contentType,
                                                     std::string body);
base::Result<Request> newSelectAvatarRequest(std::string_view server, const SelectAvatarJSONRequestBody& body);
base::Result<Request> newSelectAvatarRequestWithBody(std::string_view server, std::string_view contentType,
                                                     std::string body);
base::Result<Request> newRemoveAvatarRequest(std::string_view server);
base::Result<Request> newExchangeRequest(std::string_view server, const ExchangeJSONRequestBody& body);
base::Result<Request> newExchangeRequestWithBody(std::string_view server, std::string_view contentType,
                                                 std::string body);
base::Result<Request> newListGroupsRequest(std::string_view server);
base::Result<Request> newCreateGroupRequest(std::string_view server, const CreateGroupJSONRequestBody& body);
base::Result<Request> newCreateGroupRequestWithBody(std::string_view server, std::string_view contentType,
                                                    std::string body);
base::Result<Request> newGroupAuditRequest(std::string_view server, const GroupAuditParams* params);
base::Result<Request> newGetGroupRequest(std::string_view server, std::string_view name);
base::Result<Request> newDeleteGroupRequest(std::string_view server, std::string_view name);
base::Result<Request> newAddMemberRequest(std::string_view server, std::string_view name, std::string_view account);
base::Result<Request> newRemoveMemberRequest(std::string_view server, std::string_view name,
                                             std::string_view account);
base::Result<Request> newHandoffRequest(std::string_view server, const HandoffJSONRequestBody& body);
base::Result<Request> newHandoffRequestWithBody(std::string_view server, std::string_view contentType,
                                                std::string body);
base::Result<Request> newSignOutRequest(std::string_view server);
base::Result<Request> newListTokensRequest(std::string_view server);
base::Result<Request> newMintTokenRequest(std::string_view server, const MintTokenJSONRequestBody& body);
base::Result<Request> newMintTokenRequestWithBody(std::string_view server, std::string_view contentType,
                                                  std::string body);
base::Result<Request> newRevokeTokenRequest(std::string_view server, std::string_view id);
base::Result<Request> newWhoamiRequest(std::string_view server);

// ---- Parsers: read the whole body (the response is used up) and decode the typed
// answer of the status when the content type holds "json".

base::Result<HealthzResponse> parseHealthzResponse(http::ClientResponse& r);
base::Result<ProvidersResponse> parseProvidersResponse(http::ClientResponse& r);
base::Result<LogoutResponse> parseLogoutResponse(http::ClientResponse& r);
base::Result<DiscordCallbackResponse> parseDiscordCallbackResponse(http::ClientResponse& r);
base::Result<DiscordStartResponse> parseDiscordStartResponse(http::ClientResponse& r);
base::Result<GithubStartResponse> parseGithubStartResponse(http::ClientResponse& r);
base::Result<GithubFinishResponse> parseGithubFinishResponse(http::ClientResponse& r);
base::Result<SearchAccountsResponse> parseSearchAccountsResponse(http::ClientResponse& r);
base::Result<AvatarResponse> parseAvatarResponse(http::ClientResponse& r);
base::Result<UploadAvatarResponse> parseUploadAvatarResponse(http::ClientResponse& r);
base::Result<SelectAvatarResponse> parseSelectAvatarResponse(http::ClientResponse& r);
base::Result<RemoveAvatarResponse> parseRemoveAvatarResponse(http::ClientResponse& r);
base::Result<ExchangeResponse> parseExchangeResponse(http::ClientResponse& r);
base::Result<ListGroupsResponse> parseListGroupsResponse(http::ClientResponse& r);
base::Result<CreateGroupResponse> parseCreateGroupResponse(http::ClientResponse& r);
base::Result<GroupAuditResponse> parseGroupAuditResponse(http::ClientResponse& r);
base::Result<GetGroupResponse> parseGetGroupResponse(http::ClientResponse& r);
base::Result<DeleteGroupResponse> parseDeleteGroupResponse(http::ClientResponse& r);
base::Result<AddMemberResponse> parseAddMemberResponse(http::ClientResponse& r);
base::Result<RemoveMemberResponse> parseRemoveMemberResponse(http::ClientResponse& r);
base::Result<HandoffResponse> parseHandoffResponse(http::ClientResponse& r);
base::Result<SignOutResponse> parseSignOutResponse(http::ClientResponse& r);
base::Result<ListTokensResponse> parseListTokensResponse(http::ClientResponse& r);
base::Result<MintTokenResponse> parseMintTokenResponse(http::ClientResponse& r);
base::Result<RevokeTokenResponse> parseRevokeTokenResponse(http::ClientResponse& r);
base::Result<WhoamiResponse> parseWhoamiResponse(http::ClientResponse& r);

// ---- Clients

// May change a request before it is sent (to add "Authorization"); an error stops the call.
using RequestEditorFn = std::function<base::Status(const base::Context&, Request&)>;
using Editors = std::vector<RequestEditorFn>;
using Raw = base::Result<std::unique_ptr<http::ClientResponse>>;

// Raw calls: build, apply the client's editors and then the call's, send under ctx
// (its cancellation and deadline govern the request) and return the answer unread.
class Client {
 public:
  std::string server;                    // always ends in "/"
  std::shared_ptr<http::Sender> client;  // sends the requests
  Editors requestEditors;                // applied to every request

  Raw healthz(const base::Context& ctx, const Editors& e = {}) const;
  Raw providers(const base::Context& ctx, const Editors& e = {}) const;
  Raw logout(const base::Context& ctx, const Editors& e = {}) const;
  Raw discordCallback(const base::Context& ctx, const DiscordCallbackParams* params, const Editors& e = {}) const;
  Raw discordStart(const base::Context& ctx, const Editors& e = {}) const;
  Raw githubStart(const base::Context& ctx, const Editors& e = {}) const;
  Raw githubFinish(const base::Context& ctx, const GithubFinishJSONRequestBody& body, const Editors& e = {}) const;
  Raw githubFinishWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                           const Editors& e = {}) const;
  Raw searchAccounts(const base::Context& ctx, const SearchAccountsParams* params, const Editors& e = {}) const;
  Raw avatar(const base::Context& ctx, const AvatarParams* params, const Editors& e = {}) const;
  Raw uploadAvatarWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                           const Editors& e = {}) const;
  Raw selectAvatar(const base::Context& ctx, const SelectAvatarJSONRequestBody& body, const Editors& e = {}) const;
  Raw selectAvatarWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                           const Editors& e = {}) const;
  Raw removeAvatar(const base::Context& ctx, const Editors& e = {}) const;
  Raw exchange(const base::Context& ctx, const ExchangeJSONRequestBody& body, const Editors& e = {}) const;
  Raw exchangeWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                       const Editors& e = {}) const;
  Raw listGroups(const base::Context& ctx, const Editors& e = {}) const;
  Raw createGroup(const base::Context& ctx, const CreateGroupJSONRequestBody& body, const Editors& e = {}) const;
  Raw createGroupWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                          const Editors& e = {}) const;
  Raw groupAudit(const base::Context& ctx, const GroupAuditParams* params, const Editors& e = {}) const;
  Raw getGroup(const base::Context& ctx, std::string_view name, const Editors& e = {}) const;
  Raw deleteGroup(const base::Context& ctx, std::string_view name, const Editors& e = {}) const;
  Raw addMember(const base::Context& ctx, std::string_view name, std::string_view account,
                const Editors& e = {}) const;
  Raw removeMember(const base::Context& ctx, std::string_view name, std::string_view account,
                   const Editors& e = {}) const;
  Raw handoff(const base::Context& ctx, const HandoffJSONRequestBody& body, const Editors& e = {}) const;
  Raw handoffWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                      const Editors& e = {}) const;
  Raw signOut(const base::Context& ctx, const Editors& e = {}) const;
  Raw listTokens(const base::Context& ctx, const Editors& e = {}) const;
  Raw mintToken(const base::Context& ctx, const MintTokenJSONRequestBody& body, const Editors& e = {}) const;
  Raw mintTokenWithBody(const base::Context& ctx, std::string_view contentType, std::string body,
                        const Editors& e = {}) const;
  Raw revokeToken(const base::Context& ctx, std::string_view id, const Editors& e = {}) const;
  Raw whoami(const base::Context& ctx, const Editors& e = {}) const;

 private:
  Raw send(const base::Context& ctx, base::Result<Request> req, const Editors& e) const;
};

using ClientOption = std::function<base::Status(Client&)>;
// Sends through doer (the sign-in library passes its configured HTTP client).
ClientOption withHTTPClient(std::shared_ptr<http::Sender> doer);
// Editors applied to every request, before each call's own.
ClientOption withRequestEditorFn(RequestEditorFn fn);

// Applies the options in order (the first that fails ends it with its error), puts a
// "/" after server unless it ends with one, and sends through a new http::Client when
// no option gave a doer.
base::Result<Client> newClient(std::string server, const std::vector<ClientOption>& options = {});

// Every call again, returning the answer record: a transport error is returned as it
// is, otherwise the parser's result.
class ClientWithResponses {
 public:
  Client client;

  base::Result<HealthzResponse> healthzWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<ProvidersResponse> providersWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<LogoutResponse> logoutWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<DiscordCallbackResponse> discordCallbackWithResponse(const base::Context& ctx,
                                                                    const DiscordCallbackParams* params,
                                                                    const Editors& e = {}) const;
  base::Result<DiscordStartResponse> discordStartWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<GithubStartResponse> githubStartWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<GithubFinishResponse> githubFinishWithResponse(const base::Context& ctx,
                                                              const GithubFinishJSONRequestBody& body,
                                                              const Editors& e = {}) const;
  base::Result<GithubFinishResponse> githubFinishWithBodyWithResponse(const base::Context& ctx,
                                                                      std::string_view contentType, std::string body,
                                                                      const Editors& e = {}) const;
  base::Result<SearchAccountsResponse> searchAccountsWithResponse(const base::Context& ctx,
                                                                  const SearchAccountsParams* params,
                                                                  const Editors& e = {}) const;
  base::Result<AvatarResponse> avatarWithResponse(const base::Context& ctx, const AvatarParams* params,
                                                  const Editors& e = {}) const;
  base::Result<UploadAvatarResponse> uploadAvatarWithBodyWithResponse(const base::Context& ctx,
                                                                      std::string_view contentType, std::string body,
                                                                      const Editors& e = {}) const;
  base::Result<SelectAvatarResponse> selectAvatarWithResponse(const base::Context& ctx,
                                                              const SelectAvatarJSONRequestBody& body,
                                                              const Editors& e = {}) const;
  base::Result<SelectAvatarResponse> selectAvatarWithBodyWithResponse(const base::Context& ctx,
                                                                      std::string_view contentType, std::string body,
                                                                      const Editors& e = {}) const;
  base::Result<RemoveAvatarResponse> removeAvatarWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<ExchangeResponse> exchangeWithResponse(const base::Context& ctx, const ExchangeJSONRequestBody& body,
                                                      const Editors& e = {}) const;
  base::Result<ExchangeResponse> exchangeWithBodyWithResponse(const base::Context& ctx, std::string_view contentType,
                                                              std::string body, const Editors& e = {}) const;
  base::Result<ListGroupsResponse> listGroupsWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<CreateGroupResponse> createGroupWithResponse(const base::Context& ctx,
                                                            const CreateGroupJSONRequestBody& body,
                                                            const Editors& e = {}) const;
  base::Result<CreateGroupResponse> createGroupWithBodyWithResponse(const base::Context& ctx,
                                                                    std::string_view contentType, std::string body,
                                                                    const Editors& e = {}) const;
  base::Result<GroupAuditResponse> groupAuditWithResponse(const base::Context& ctx, const GroupAuditParams* params,
                                                          const Editors& e = {}) const;
  base::Result<GetGroupResponse> getGroupWithResponse(const base::Context& ctx, std::string_view name,
                                                      const Editors& e = {}) const;
  base::Result<DeleteGroupResponse> deleteGroupWithResponse(const base::Context& ctx, std::string_view name,
                                                            const Editors& e = {}) const;
  base::Result<AddMemberResponse> addMemberWithResponse(const base::Context& ctx, std::string_view name,
                                                        std::string_view account, const Editors& e = {}) const;
  base::Result<RemoveMemberResponse> removeMemberWithResponse(const base::Context& ctx, std::string_view name,
                                                              std::string_view account,
                                                              const Editors& e = {}) const;
  base::Result<HandoffResponse> handoffWithResponse(const base::Context& ctx, const HandoffJSONRequestBody& body,
                                                    const Editors& e = {}) const;
  base::Result<HandoffResponse> handoffWithBodyWithResponse(const base::Context& ctx, std::string_view contentType,
                                                            std::string body, const Editors& e = {}) const;
  base::Result<SignOutResponse> signOutWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<ListTokensResponse> listTokensWithResponse(const base::Context& ctx, const Editors& e = {}) const;
  base::Result<MintTokenResponse> mintTokenWithResponse(const base::Context& ctx, const MintTokenJSONRequestBody& body,
                                                        const Editors& e = {}) const;
  base::Result<MintTokenResponse> mintTokenWithBodyWithResponse(const base::Context& ctx, std::string_view contentType,
                                                                std::string body, const Editors& e = {}) const;
  base::Result<RevokeTokenResponse> revokeTokenWithResponse(const base::Context& ctx, std::string_view id,
                                                            const Editors& e = {}) const;
  base::Result<WhoamiResponse> whoamiWithResponse(const base::Context& ctx, const Editors& e = {}) const;
};

// newClient, then wrapped; its error is returned as it is.
base::Result<ClientWithResponses> newClientWithResponses(std::string server,
                                                         const std::vector<ClientOption>& options = {});

}  // namespace tarvo::identity::api
