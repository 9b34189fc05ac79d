// protoc-gen-tarvo: writes the RPC bindings of each schema file: procedure path
// constants, a handler interface per service with its unimplemented base and its
// constructor (path prefix and HTTP handler), and a client stub per service.
//
// For "tarvo/v1/tags.proto" of package tarvo.v1 with service TagService it writes, in
// namespace tarvo::tarvov1connect:
//   tarvo/v1/tarvov1connect/tags.tag_service.connect.h   the service's bindings; the messages
//                                                        are only declared, not included
//   tarvo/v1/tarvov1connect/tags.tag_service.connect.cc  one compile unit per service
//   tarvo/v1/tarvov1connect/tags.connect.h               every service of the file and the
//                                                        file's messages (written for every file)
// A build names the outputs by reading the "service" lines of the file (see
// tarvo/v1/CMakeLists.txt), with the same snake-case name as serviceStem.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// "tarvo.v1" -> "tarvov1connect"
std::string bindingPackage(const FileDescriptor* f) { return replaceAll(f->package(), ".", "") + "connect"; }

// "tarvo.v1" -> "tarvo::tarvov1connect"
std::string bindingNamespace(const FileDescriptor* f) {
  std::string pkg = f->package();
  std::string first = pkg.substr(0, pkg.find('.'));
  if (first.empty()) return bindingPackage(f);
  return first + "::" + bindingPackage(f);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string stripProto(const std::string& name) {
  return name.size() > 6 && name.ends_with(".proto") ? name.substr(0, name.size() - 6) : name;
}

std::string dirOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string baseOf(const std::string& name) {
  auto slash = name.rfind('/');
  return stripProto(slash == std::string::npos ? name : name.substr(slash + 1));
}

// "QueueService" -> "queue_service"
std::string snake(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) {
      char prev = name[i - 1];
      if ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) out.push_back('_');
    }
    out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The C++ class protoc gives a message: nested messages are Outer_Inner in the package's namespace.
struct MessageClass {
  std::string ns;    // "tarvo::v1"
  std::string name;  // "Outer_Inner"
};

MessageClass messageClass(const Descriptor* d) {
  std::string pkg = d->file()->package();
  std::string rel = pkg.empty() ? d->full_name() : d->full_name().substr(pkg.size() + 1);
  return {replaceAll(pkg, ".", "::"), replaceAll(rel, ".", "_")};
}

std::string cppType(const Descriptor* d) {
  MessageClass c = messageClass(d);
  return c.ns.empty() ? "::" + c.name : "::" + c.ns + "::" + c.name;
}

bool serverStreaming(const MethodDescriptor* m) { return m->server_streaming() && !m->client_streaming(); }

class Generator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/, GeneratorContext* ctx,
                std::string* error) const override {
    for (int i = 0; i < file->service_count(); ++i) {
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        const MethodDescriptor* m = file->service(i)->method(j);
        if (m->client_streaming()) {
          *error = m->full_name() + ": client and bidirectional streams are not supported";
          return false;
        }
      }
    }
    std::string dir = dirOf(file->name()) + bindingPackage(file) + "/";
    std::string base = baseOf(file->name());
    for (int i = 0; i < file->service_count(); ++i) {
      const ServiceDescriptor* s = file->service(i);
      std::string stem = dir + serviceStem(s);
      {
        std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->Open(stem + ".h"));
        Printer p(out.get(), '$');
        header(s, p);
      }
      {
        std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->Open(stem + ".cc"));
        Printer p(out.get(), '$');
        source(s, stem + ".h", p);
      }
    }
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->Open(dir + base + ".connect.h"));
    Printer p(out.get(), '$');
    fileHeader(file, dir, p);
    return true;
  }

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  // "tags.tag_service.connect": the file's base name, the service in snake case.
  static std::string serviceStem(const ServiceDescriptor* s) {
    return baseOf(s->file()->name()) + "." + snake(s->name()) + ".connect";
  }

  static std::map<std::string, std::string> vars(const ServiceDescriptor* s, const MethodDescriptor* m) {
    std::map<std::string, std::string> v{
        {"service", s->name()},
        {"full", s->full_name()},
        {"file", s->file()->name()},
    };
    if (m) {
      v["method"] = m->name();
      v["field"] = lowerFirst(m->name());
      v["req"] = cppType(m->input_type());
      v["res"] = cppType(m->output_type());
      v["path"] = "/" + s->full_name() + "/" + m->name();
    }
    return v;
  }

  // The service's own header: its messages are declared only, so that a unit
  // using a few of them need not read the whole generated message header.
  static void header(const ServiceDescriptor* s, Printer& p) {
    const FileDescriptor* file = s->file();
    std::map<std::string, std::string> v{{"file", file->name()}, {"ns", bindingNamespace(file)}};
    p.Print(v,
            "// Generated by protoc-gen-tarvo from $file$. Do not edit.\n"
            "#pragma once\n\n"
            "#include <memory>\n#include <string>\n#include <string_view>\n#include <utility>\n#include <vector>\n\n"
            "#include \"internal/connect/connect.h\"\n\n");
    std::map<std::string, std::set<std::string>> declared;
    for (int j = 0; j < s->method_count(); ++j) {
      for (const Descriptor* d : {s->method(j)->input_type(), s->method(j)->output_type()}) {
        MessageClass c = messageClass(d);
        declared[c.ns].insert(c.name);
      }
    }
    for (const auto& [ns, names] : declared) {
      if (!ns.empty()) p.Print("namespace $ns$ {\n", "ns", ns);
      for (const auto& name : names) p.Print("class $name$;\n", "name", name);
      if (!ns.empty()) p.Print("}  // namespace $ns$\n", "ns", ns);
    }
    p.Print(v, "\nnamespace $ns$ {\n\n");
    {
      auto sv = vars(s, nullptr);
      p.Print(sv, "inline constexpr std::string_view $service$Name = \"$full$\";\n\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        p.Print(mv, "inline constexpr std::string_view $service$$method$Procedure = \"$path$\";\n");
      }
      // Handler interface.
      p.Print(sv,
              "\n// What serves $full$: one operation per procedure, in the schema's order.\n"
              "class $service$Handler {\n public:\n  virtual ~$service$Handler() = default;\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "  virtual ::tarvo::base::Status $method$(const ::tarvo::base::Context& ctx, "
                  "const ::tarvo::connect::Request<$req$>& req, ::tarvo::connect::ServerStream<$res$>& stream) = 0;\n");
        } else {
          p.Print(mv,
                  "  virtual ::tarvo::base::Result<::tarvo::connect::Response<$res$>> $method$("
                  "const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) = 0;\n");
        }
      }
      p.Print("};\n");
      // Unimplemented base.
      p.Print(sv,
              "\n// Answers every procedure of $full$ with Unimplemented; derive from it to serve some.\n"
              "class Unimplemented$service$Handler : public $service$Handler {\n public:\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "  ::tarvo::base::Status $method$(const ::tarvo::base::Context& ctx, "
                  "const ::tarvo::connect::Request<$req$>& req, ::tarvo::connect::ServerStream<$res$>& stream) "
                  "override;\n");
        } else {
          p.Print(mv,
                  "  ::tarvo::base::Result<::tarvo::connect::Response<$res$>> $method$("
                  "const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) override;\n");
        }
      }
      p.Print("};\n");
      p.Print(sv,
              "\n// The path prefix \"/$full$/\" and one HTTP handler for all of its procedures;\n"
              "// any other path under the prefix is an unknown procedure (connect::unknownProcedure).\n"
              "std::pair<std::string, ::tarvo::http::Handler> New$service$Handler(\n"
              "    std::shared_ptr<$service$Handler> svc, const std::vector<::tarvo::connect::Option>& options = {});\n");
    }
    // Only outside clients subscribe to WatchService.
    if (s->name() != "WatchService") {
      auto sv = vars(s, nullptr);
      p.Print(sv,
              "\n// A client of $full$.\n"
              "class $service$Client {\n public:\n  virtual ~$service$Client() = default;\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "  virtual ::tarvo::base::Result<std::unique_ptr<::tarvo::connect::ClientStream<$res$>>> $method$("
                  "const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) const = 0;\n");
        } else {
          p.Print(mv,
                  "  virtual ::tarvo::base::Result<::tarvo::connect::Response<$res$>> $method$("
                  "const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) const = 0;\n");
        }
      }
      p.Print("};\n");
      p.Print(sv,
              "\n// Calls $full$ at baseUrl (every \"/\" at its end dropped). Never fails: a URL that\n"
              "// cannot be used makes every call fail with Unavailable.\n"
              "std::shared_ptr<$service$Client> New$service$Client(std::shared_ptr<::tarvo::http::Sender> httpClient,\n"
              "    std::string baseUrl, const std::vector<::tarvo::connect::Option>& options = {});\n");
    }
    p.Print(v, "\n}  // namespace $ns$\n");
  }

  // The file's header as callers have always included it: its messages and
  // every one of its services.
  static void fileHeader(const FileDescriptor* file, const std::string& dir, Printer& p) {
    std::map<std::string, std::string> v{{"file", file->name()}, {"pb", stripProto(file->name()) + ".pb.h"}};
    p.Print(v,
            "// Generated by protoc-gen-tarvo from $file$. Do not edit.\n"
            "#pragma once\n\n"
            "#include \"$pb$\"\n");
    for (int i = 0; i < file->service_count(); ++i) {
      p.Print("#include \"$h$.h\"\n", "h", dir + serviceStem(file->service(i)));
    }
  }

  static void source(const ServiceDescriptor* s, const std::string& headerName, Printer& p) {
    const FileDescriptor* file = s->file();
    std::map<std::string, std::string> v{{"file", file->name()},
                                         {"h", headerName},
                                         {"ns", bindingNamespace(file)}};
    p.Print(v,
            "// Generated by protoc-gen-tarvo from $file$. Do not edit.\n"
            "#include \"$h$\"\n\n"
            "#include <google/protobuf/descriptor.h>\n\n");
    // The message headers of every file the service's messages come from.
    std::set<std::string> pbs;
    for (int j = 0; j < s->method_count(); ++j) {
      for (const Descriptor* d : {s->method(j)->input_type(), s->method(j)->output_type()}) {
        pbs.insert(stripProto(d->file()->name()) + ".pb.h");
      }
    }
    for (const auto& pb : pbs) p.Print("#include \"$pb$\"\n", "pb", pb);
    p.Print(v, "\nnamespace $ns$ {\n");
    p.Print(v,
            "\nnamespace {\n\n"
            "// The service as the protobuf runtime holds it, found by its short name in its file.\n"
            "const ::google::protobuf::ServiceDescriptor* serviceOf(std::string_view name) {\n"
            "  const auto* f = ::google::protobuf::DescriptorPool::generated_pool()->FindFileByName(\"$file$\");\n"
            "  return f ? f->FindServiceByName(std::string(name)) : nullptr;\n"
            "}\n\n"
            "const ::google::protobuf::MethodDescriptor* methodOf(const ::google::protobuf::ServiceDescriptor* s,\n"
            "                                                     std::string_view name) {\n"
            "  return s ? s->FindMethodByName(std::string(name)) : nullptr;\n"
            "}\n\n");
    if (s->name() != "WatchService") {
      p.Print(v,
              "std::string trimSlashes(std::string url) {\n"
              "  while (!url.empty() && url.back() == '/') url.pop_back();\n"
              "  return url;\n"
              "}\n\n");
    }
    p.Print(v, "}  // namespace\n");
    {
      auto sv = vars(s, nullptr);
      // Unimplemented operations.
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "\n::tarvo::base::Status Unimplemented$service$Handler::$method$(const ::tarvo::base::Context&,\n"
                  "    const ::tarvo::connect::Request<$req$>&, ::tarvo::connect::ServerStream<$res$>&) {\n"
                  "  return ::tarvo::base::fail(::tarvo::base::Error(::tarvo::base::Code::Unimplemented,\n"
                  "                                                   \"$full$.$method$ is not implemented\"));\n"
                  "}\n");
        } else {
          p.Print(mv,
                  "\n::tarvo::base::Result<::tarvo::connect::Response<$res$>> Unimplemented$service$Handler::$method$(\n"
                  "    const ::tarvo::base::Context&, const ::tarvo::connect::Request<$req$>&) {\n"
                  "  return ::tarvo::base::fail(::tarvo::base::Error(::tarvo::base::Code::Unimplemented,\n"
                  "                                                   \"$full$.$method$ is not implemented\"));\n"
                  "}\n");
        }
      }
      // Handler constructor.
      p.Print(sv,
              "\nstd::pair<std::string, ::tarvo::http::Handler> New$service$Handler(\n"
              "    std::shared_ptr<$service$Handler> svc, const std::vector<::tarvo::connect::Option>& options) {\n"
              "  const auto* service = serviceOf(\"$service$\");\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "  auto $field$ = ::tarvo::connect::newServerStreamHandler<$req$, $res$>(\n"
                  "      std::string($service$$method$Procedure),\n"
                  "      [svc](const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req,\n"
                  "            ::tarvo::connect::ServerStream<$res$>& stream) { return svc->$method$(ctx, req, stream); },\n"
                  "      {::tarvo::connect::withSchema(methodOf(service, \"$method$\")), "
                  "::tarvo::connect::withOptions(options)});\n");
        } else {
          p.Print(mv,
                  "  auto $field$ = ::tarvo::connect::newUnaryHandler<$req$, $res$>(\n"
                  "      std::string($service$$method$Procedure),\n"
                  "      [svc](const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) {\n"
                  "        return svc->$method$(ctx, req);\n"
                  "      },\n"
                  "      {::tarvo::connect::withSchema(methodOf(service, \"$method$\")), "
                  "::tarvo::connect::withOptions(options)});\n");
        }
      }
      p.Print("  ::tarvo::http::Handler route = [=](::tarvo::http::Request& r, ::tarvo::http::ResponseWriter& w) {\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        p.Print(mv, "    if (r.path == $service$$method$Procedure) return $field$->serve(r, w);\n");
      }
      p.Print(sv,
              "    ::tarvo::connect::unknownProcedure(r, w);\n"
              "  };\n"
              "  return {\"/$full$/\", std::move(route)};\n"
              "}\n");
    }
    if (s->name() != "WatchService") {
      auto sv = vars(s, nullptr);
      sv["impl"] = lowerFirst(s->name()) + "Client";
      p.Print(sv, "\nnamespace {\n\nclass $impl$ final : public $service$Client {\n public:\n");
      p.Print(sv,
              "  $impl$(const std::shared_ptr<::tarvo::http::Sender>& hc, const std::string& base,\n"
              "      const ::google::protobuf::ServiceDescriptor* service,\n"
              "      const std::vector<::tarvo::connect::Option>& options)");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        mv["kind"] = serverStreaming(s->method(j)) ? "::tarvo::connect::StreamType::ServerStream"
                                                   : "::tarvo::connect::StreamType::Unary";
        p.Print(mv, j == 0 ? "\n      : " : ",\n        ");
        p.Print(mv,
                "$field$(hc, base + std::string($service$$method$Procedure),\n"
                "            {::tarvo::connect::withSchema(methodOf(service, \"$method$\")), "
                "::tarvo::connect::withOptions(options)},\n"
                "            $kind$)");
      }
      p.Print(" {}\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        if (serverStreaming(s->method(j))) {
          p.Print(mv,
                  "  ::tarvo::base::Result<std::unique_ptr<::tarvo::connect::ClientStream<$res$>>> $method$(\n"
                  "      const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) const override {\n"
                  "    return $field$.callServerStream(ctx, req);\n"
                  "  }\n");
        } else {
          p.Print(mv,
                  "  ::tarvo::base::Result<::tarvo::connect::Response<$res$>> $method$(\n"
                  "      const ::tarvo::base::Context& ctx, const ::tarvo::connect::Request<$req$>& req) const override {\n"
                  "    return $field$.callUnary(ctx, req);\n"
                  "  }\n");
        }
      }
      p.Print("\n private:\n");
      for (int j = 0; j < s->method_count(); ++j) {
        auto mv = vars(s, s->method(j));
        p.Print(mv, "  const ::tarvo::connect::Client<$req$, $res$> $field$;\n");
      }
      p.Print("};\n\n}  // namespace\n");
      p.Print(sv,
              "\nstd::shared_ptr<$service$Client> New$service$Client(std::shared_ptr<::tarvo::http::Sender> httpClient,\n"
              "    std::string baseUrl, const std::vector<::tarvo::connect::Option>& options) {\n"
              "  return std::make_shared<$impl$>(httpClient, trimSlashes(std::move(baseUrl)), serviceOf(\"$service$\"),\n"
              "                                  options);\n"
              "}\n");
    }
    p.Print(v, "\n}  // namespace $ns$\n");
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator g;
  return google::protobuf::compiler::PluginMain(argc, argv, &g);
}
