# Written by %PACKAGE% at every start and reload; changes here are lost.
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
load_module /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;

# nginx must stay the child of the process that started it.
daemon off;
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
