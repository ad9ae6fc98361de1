// archivist: the recording service.
//
//   archivist -c ./config.yaml      (archivist -v prints the version)
//
// Start-up through the control-service shell: the YAML file (in "local"
// mode its encrypted fields opened by the key agent), the logger, the
// configuration centre unless "local", then the recording core (MySQL,
// Redis, RabbitMQ, the RSA key pair, the storage backend, the background
// tasks) and last the HTTP API.  SIGINT or SIGTERM stops the API first,
// then every recording task, waiting for their packagers.
//
// Thread: main runs the start-up and then only waits.
#include <signal.h>

#include <memory>

#include "config/apollo_client.h"
#include "config/config.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "service/api/task_control.h"
#include "service/recorder/recorder.h"
#include "shell/shell.h"

namespace {

std::unique_ptr<archivist::recorder::Recorder> g_recorder;
std::unique_ptr<archivist::api::RecordingApi> g_api;

void start()
{
    g_recorder = std::make_unique<archivist::recorder::Recorder>();
    g_recorder->Start();
    svc::log::Info("[recorder]Start", "success");
    g_api = std::make_unique<archivist::api::RecordingApi>(archivist::config::GetConfig(), nullptr, nullptr,
                                                           g_recorder->MQ(), *g_recorder);
    svc::Error err = g_api->start();
    if (err.failed()) svc::log::Fatal("http server failed, ", err);
    svc::log::Info("API service started successfully");
    svc::log::Plain("API service started successfully");
}

void stop()
{
    if (g_api) g_api->stop();
    if (g_recorder) g_recorder->Stop();
    svc::log::Info("[recorder]Stop", "success");
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    svc::http_client::SetIssuer(archivist::config::kServiceWord);
    svc::shell::ServiceDescription d;
    d.name = archivist::config::kServiceWord;
    d.version = archivist::config::kVersion;
    d.baseline = archivist::config::kBaseline;
    d.Start = start;
    d.Stop = stop;
    d.LoadConfigFromApollo = [] { return svc::config::LoadConfigFromApollo(); };
    return svc::shell::Run(d, argc, argv);
}
