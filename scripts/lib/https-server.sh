# Helpers to serve a folder over HTTPS on 127.0.0.1 with nginx and a throwaway CA.
# Source this file; call make_throwaway_ca DIR, then start_nginx DIR ROOT PORT.

make_throwaway_ca() {
  local d=$1
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Duskvale demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$d/server.key" \
    -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > "$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# start_nginx CONF_DIR DOCUMENT_ROOT PORT: serves DOCUMENT_ROOT at https://127.0.0.1:PORT/.
# NGINX_LIMIT_RATE (for example 12500k) caps the bytes per second of each response: a slower link.
start_nginx() {
  local d=$1 root=$2 port=$3 limit=""
  if [ -n "${NGINX_LIMIT_RATE:-}" ]; then limit="limit_rate ${NGINX_LIMIT_RATE};"; fi
  mkdir -p "$d/tmp"
  cat > "$d/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 256; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  types { application/json check fileList; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $d/server.pem;
    ssl_certificate_key $d/server.key;
    root $root;
    $limit
    location / { try_files \$uri =404; }
  }
}
CONF
  nginx -p "$d" -c "$d/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start; see $d/error.log" >&2
  return 1
}
