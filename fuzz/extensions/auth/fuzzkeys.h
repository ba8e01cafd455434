#pragma once
// Fixed RSA-2048 keys for the auth fuzz targets, made for them alone and
// used nowhere else: seeds signed once stay valid from run to run. "k1"
// signs ID tokens and SAML responses (the certificate is its public half
// as the identity provider settings carry it); "k0" is the other key a
// key set may hold.

namespace fuzz {

inline const char kKey1Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDXEXdwEZMGko4V\n"
    "Ee0Unqe8Vs7tKlLIIr5RxD9J/gE8gnIkd1e6ULP2b1l19wL0SpSjlv8QYUiqUAVr\n"
    "wzd7gvoPBy+9u8WQn+umb206OyYcyonXF2KInkncW/peke97Ekzt1akgMj7TbyJC\n"
    "7nt8vOcnXOcY+CTMLIr7SncexPFSUkZbqwsWA4qPRRFNKh9mBCcXM9ouuu9LCg5X\n"
    "Pyl/9GJNfIyv0xtEL1c+mM6eh7OSFZlmoLpSR2YK+05XvQpYvZ1JOnf6cFjpDIiT\n"
    "LkWEK8ypHDPRXhprDC++Rjg/HGo2H7PRba1cfpWF1JJy6NYBOsP/QbyN9jE6vuX5\n"
    "8UVrCSAnAgMBAAECggEAIyZsfhQD6ByW0onB/6STPJHMMxs/jrc4TNaFaNtLVMTr\n"
    "JoZHf8uF24lFC/spmpyqi3bNIYkM3nfCqGNZE5DgvAkMJqHkVH1WqeE8mbpQwdQ2\n"
    "esGMg1CqOLTjCDF+JwANiQeVIzkjEd0a3T6V+dlJRvfaS2HvEwcAALnMcJUhQzdO\n"
    "HvqLC0WvfR3nOwcKIYKzDMUbr9/Nn0CXFbKR5InncS5SUcJIkbwH3uaxgvS9HKUu\n"
    "5YpwXMSrq1uI9xv8OyhxtMeTGXWGVu8rtwYFjRshMMZR0b5dDkaV067gZQntfiCf\n"
    "QhW9y2flCyJjMsVy2H71avZuXfhjnH2Gvs0bRgBm3QKBgQDzOwKxAAFNIVW1qbU7\n"
    "urEybDQ5w2M3mjwO/JUKCld5y6mHkjUwhjeTv3YLBnUO7uOfrEdAKTULaEKMSnIV\n"
    "DSRd2M0x8G6JfWjQRNWNhb2dt4oqCYLV2GGG8fnq9MtncplRKV5iHG0tlsnljw8p\n"
    "Vdpf0mwKb0uiBswpr2PAg76c3QKBgQDiW/VSfnu/LUiGj6QKc0MSkmrUFIh1Unso\n"
    "suKBaH8b6BpwIqIq15tBTCSbQDGFSoGSB/pEykU5K6pdxlmWxzb3EFErdASQRuFx\n"
    "X5CmzndWi3LBJGfxGg/5Z0AvxHqj7x7M3lA74gIC7SvRLchGuVzlXbXhbsoyi1w2\n"
    "vI2CaETO0wKBgQCGh2T9sRsHJiDZ0XvEBYZsdRyNtlvyLQR65YkpfH7VhqfFrEBv\n"
    "Dk0/Eu6fOnsUP1z2u7rM6f3EyW3FWoeuzQ4IOhmEPY9lzE9koi3bkNVHnnR0u735\n"
    "uSx4Du5D3hGCrgfOtCrX6REZ3gTdSzr/idS2mxPW0afrfgb+J1vs5vFOoQKBgGW5\n"
    "hcoI5XvI0esG6mV33xCdlDyy7ZAr/QURPxGA8H6OFDOInPA77J2vplPOyXJpRUln\n"
    "JGV9sRY8NVfnJ6PG60CkqJWqkdJ0yCO3Gr6b0q2mBXAe+Ec1uzAN4p6U4biCYYkX\n"
    "71659sVx6FsdBAAklUbOkko5C80jK9G9cqrESQfZAoGAMfdkW/F8fRKXBoUYlSWR\n"
    "Gikg9slmUgLjX4bv15fHJeM3KTMfg4MJQj29ESSq8/nBXQyKdOmlWhYjiPjx5Jyk\n"
    "hFN0xpdn2SRmwP0FfxmCOYeLRh6N79jrRycsmcpTcCJB05wOqEahdb2ZzByiidE9\n"
    "Ttrt1EzHaY9yDN0HvQMwfA8=\n"
    "-----END PRIVATE KEY-----\n"
    ;

inline const char kKey0Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCzUN2RrsUTdMKH\n"
    "sFGakdkzTHYwZ8xgVrXC+JIsnRBmKwN5ZD54UI/o1nJXnULKjK8aurMRjg7FkFwZ\n"
    "QSw351mrAh6fLhVztGwwhzV01unJJoEqH96jhjEzQUpAUrz3+i8FxDxp6rODwONe\n"
    "NG5kiO4ae5hkG69KG0gt+r70FIpw5Ly0A2posuanxwM6Xm9SCVF+PtZgNyDliF8r\n"
    "RMexNkzCSupyT7mDM6tKgllSOpDcjwAGeer+9+vwU6nfjG4BlQqFum9a7rknSig8\n"
    "pDyYXlpC4GfM/QzcFJsz3FGnD4/gOLdciwgzZy19+ADPHT3SMVdT+blJ2s6KGWFt\n"
    "qpfGN39TAgMBAAECggEAOYxlX8DwXNsnJ3cN6YaPZ6hNciGN9Qk/ElDGUO0jezao\n"
    "ycfDSMfKN9bDIZ1F902JURHEMIkf8oXvGOfSsipcm8Z1X27h0Z2A714laNckdrsV\n"
    "zxglUuPZXHLCyrwDC67OcpJVNUTu0gUQs4YuO7O6fuNVuCMucaEp3B/SMvF4sNwe\n"
    "gXPx4rEPpEBl0fpoS/pnBpq/G+JFMsIXg+66piUiN2RuH1DEpKNVzGEINFl03jpT\n"
    "urACk9PDVMfDyudkoqLBa2maKhz+xO3iZWmXJ+KTqieMLZiaxhKxZASY49xw4L31\n"
    "1gNiunzCD2ZQASBON3YAk6m9NaExC/QCf8YVjkdhOQKBgQDhvLpXmPoTwIbKBiyw\n"
    "6mYpFzrSwjUKy0NHA1b967AbnK15hqwJIPRdAWm9tcQZpq58Qo07Twk3QeUw46pu\n"
    "Vyf+2d18NOdbTJhj7NUm/viPYayPqucSpyUnjld6nhojrcLjNarqMSxw7kKJWRn/\n"
    "XEfax8Sa8zaNUIX4x03S+8PblQKBgQDLWvabxJLbevY+v9uXc6qR88e1ZX3w5Pru\n"
    "Vb0k9fshQcWKGAq1Mt1PF6JCO3kwfJDajx3CCAyC8U/azAK4jFVofO4auJgfNZHl\n"
    "9kCWZAFS0AayWf3TLVvt6UoEV+XlKnpTOJggeAeu6lUKUK3rLMWRgsVWoF7rJblB\n"
    "lRvFCsD1RwKBgCMDN8/gbWFk6kMphAMIyEG1Va1c7Ac5kbzQ+sw1o0IVIh8IUWS1\n"
    "FNHcJz+CkuD7pnKli+xYDPDiKp9ToJqusAhqWF0sg3n4vmY5VLJQt9Ldbnt2IZMW\n"
    "E8A35r+hCCLij6jYKSNb7y2w9ucAx/SAprB7bbYu5RY0GCOHHj4MSMulAoGBAK84\n"
    "pAG4Map4mzGac4ZenfzBB7Xfy9MEGsu+iQoOAeO4HpRM/vz+5P6/qIpVYKlMzCvm\n"
    "4YdNFCrH7zziSP3nvbgY3bmckUdjC2IQ+7oaVaGbqgmHzVRnYyzutV5ktqzuGxUW\n"
    "UM65XjVzqO8IcbOQknQ9L/jimqcXjDdcWd9A0t8FAoGAL8nYfh3cSmkA+MJUbsXC\n"
    "/1djVMZ5KRJxLY8921pNIouMYAq57Fhgblt3w6Qhs0ZarbtwJ6YxyQZLbH7fKags\n"
    "msh5jLAlAUCgegXuMmTIohd5ps/IVQiHZKqbQP0EDxYoIv2xzAv8m/uZyDCW4IYG\n"
    "GeBIS/4zAM8ZWDiphcS5BsI=\n"
    "-----END PRIVATE KEY-----\n"
    ;

inline const char kKey1CertificatePem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDGTCCAgGgAwIBAgIUEOOqLLuG0mWZC9j/P+csi9RuTaQwDQYJKoZIhvcNAQEL\n"
    "BQAwGzEZMBcGA1UEAwwQaWRwLmV4YW1wbGUudGVzdDAgFw0yNjEyMTMyMjIxNDVa\n"
    "GA8yMTI2MTExOTIyMjE0NVowGzEZMBcGA1UEAwwQaWRwLmV4YW1wbGUudGVzdDCC\n"
    "ASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBANcRd3ARkwaSjhUR7RSep7xW\n"
    "zu0qUsgivlHEP0n+ATyCciR3V7pQs/ZvWXX3AvRKlKOW/xBhSKpQBWvDN3uC+g8H\n"
    "L727xZCf66ZvbTo7JhzKidcXYoieSdxb+l6R73sSTO3VqSAyPtNvIkLue3y85ydc\n"
    "5xj4JMwsivtKdx7E8VJSRlurCxYDio9FEU0qH2YEJxcz2i6670sKDlc/KX/0Yk18\n"
    "jK/TG0QvVz6Yzp6Hs5IVmWagulJHZgr7Tle9Cli9nUk6d/pwWOkMiJMuRYQrzKkc\n"
    "M9FeGmsML75GOD8cajYfs9FtrVx+lYXUknLo1gE6w/9BvI32MTq+5fnxRWsJICcC\n"
    "AwEAAaNTMFEwHQYDVR0OBBYEFOX5VH6K1tcveFZaHsH5EMzk4vAkMB8GA1UdIwQY\n"
    "MBaAFOX5VH6K1tcveFZaHsH5EMzk4vAkMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZI\n"
    "hvcNAQELBQADggEBAETzCO7z7D1w1xtX8CduRis92KiMeZGX46Zy97HQYYnA6xjm\n"
    "rk3y+0Qap2KGOyq2u4eR5Xh90mOJYqpGh7W5b1GvzAQkbS5hDhRpg/jVpUXuaaj+\n"
    "1+MnVUYbUMfZkvwDC52j1DX3SAZfdH6nAGlPclwI/p0K+C08B3C7RjV+DS6CpL65\n"
    "2g3S2yfJhTSKm4lIobAwHeOO/pyF1WR9VZ0mWl/HuMa1iA0mVangX/8t6EO1SkZR\n"
    "JTu3ewqE67WHPZCRlvP35BZeFeEHwJ0CUp+jWfmqzHkck9O391qz4s/QuiLfZfEt\n"
    "iWuxYLoRu/WU/DsiCLpNbPmXGBSyk1+QAzVYXdQ=\n"
    "-----END CERTIFICATE-----\n"
    ;

} // namespace fuzz
