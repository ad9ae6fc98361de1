# Sourced by the RTMP benchmarks: nginx with its RTMP module as the peer.

# A free TCP port of 127.0.0.1.
free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx_rtmp DIR PORT CORES: one nginx process pinned to CORES with a
# "live" application on 127.0.0.1:PORT, its configuration, log and pid file
# (DIR/nginx.pid, for the caller's clean-up) in DIR; returns once the port
# takes connections.
start_nginx_rtmp() {
  local dir=$1 port=$2 cores=$3
  cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_rlimit_nofile 8192;
error_log $dir/error.log warn; pid $dir/nginx.pid.txt;
events { worker_connections 8192; }
rtmp { server { listen 127.0.0.1:$port; application live { live on; } } }
CONF
  taskset -c "$cores" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" & echo $! > "$dir/nginx.pid"
  while ! (echo > /dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.1; done
}
