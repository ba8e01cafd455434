# Written by %PACKAGE% at every start and reload; changes here are lost.
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
load_module /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;

# nginx must stay the child of the process that started it.
daemon off;
%WORKER_USER%
worker_processes %WORKER_COUNT%;
pid %REST_PID%;
lock_file %REST_LOCK%;
error_log "%LOG_LOCATION%" warn;

# nginx clears the environment of its workers except for these.
env BACKEND_REST_SOCKET;
env BACKEND_REST_SOCKET_PORT;

events {
	worker_connections 1024;
}

http {
	types {
		text/html html htm;
		text/css css;
		text/plain txt;
		application/javascript js;
		application/json json map;
		image/png png;
		image/jpeg jpg jpeg;
		image/gif gif;
		image/svg+xml svg;
		image/x-icon ico;
		font/woff woff;
		font/woff2 woff2;
		font/ttf ttf;
	}
	default_type application/octet-stream;

	access_log "%LOG_LOCATION%";
	server_tokens off;
	sendfile on;
	keepalive_timeout 65;
	client_max_body_size 32m;
	client_body_temp_path %CLIENT_BODY_TEMP_PATH%;
	proxy_temp_path proxy-temp;
	fastcgi_temp_path fastcgi-temp;
	uwsgi_temp_path uwsgi-temp;
	scgi_temp_path scgi-temp;

	%MAX_LOGIN_REQUEST%
	%MAX_SCAN_REQUEST%

	# --- Lua request handler: begin
	init_by_lua_block {
		backend_token = "%BACKEND_TOKEN%"
	}

	# A worker whose master was killed keeps serving on the port and stops
	# the next start; it ends with its master instead. A worker that any
	# process of its account may trace, or copy the port's socket out of,
	# ends too. Only the worker can ask for either, so it does so as it starts.
	init_worker_by_lua_block {
		local ffi = require("ffi")
		local declarations = { "int prctl(int option, ...);", "int getppid(void);", "int kill(int pid, int sig);" }
		for _, declaration in ipairs(declarations) do
			pcall(ffi.cdef, declaration)
		end
		local PR_SET_PDEATHSIG, PR_GET_DUMPABLE, PR_SET_DUMPABLE, SIGTERM = 1, 3, 4, 15
		ffi.C.prctl(PR_SET_PDEATHSIG, ffi.cast("unsigned long", SIGTERM))
		-- A worker that keeps its master's account (a core that is not
		-- root), or switched it with fs.suid_dumpable=1, is dumpable until
		-- here; nginx's own call to make it so the filter refuses.
		ffi.C.prctl(PR_SET_DUMPABLE, ffi.cast("unsigned long", 0))
		-- A master that ended before the first line above sent nothing.
		if ffi.C.prctl(PR_GET_DUMPABLE) ~= 0 or ffi.C.getppid() ~= require("ngx.process").get_master_pid() then
			ffi.C.kill(ngx.worker.pid(), SIGTERM)
		end
	}
	# --- Lua request handler: end

	server {
		listen %REST_ADDRESS%;
		server_name %PACKAGE%;
		root %NGINX_SERVER_ROOT%;

		%SSL_CERTIFICATES%
		%SSL_PROTOCOL%
		%SSL_CIPHER_ON%
		%SSL_CIPHER%

		%HSTS_HEADER%
		%NOSNIFF%
		%XSS%
		%REFERRER%

		%WELCOME_WIZARD%

		include %INCLUDED_CONFIG_LOCATION%;
		include %INCLUDED_CORE_CONFIG_STATUS%;

		location ^~ /static/ {
			%STATIC_CONTENT_PATH%;
		}

		%RESOURCES%

		# --- Lua restriction handler: begin
		location / {
			default_type application/json;
			content_by_lua_file %RESTRICTHANDLER_PATH%;
		}
		# --- Lua restriction handler: end
	}
}
