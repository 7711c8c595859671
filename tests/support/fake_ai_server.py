#!/usr/bin/python3
"""Loopback stand-in for the Gemini, OpenAI and Anthropic HTTP APIs.

It speaks each provider's documented wire format (paths, headers, request and
reply members, error bodies) and rejects malformed requests the way the real
service does, so a client that sends a wrong member name fails its test.
Where our client must be stricter than the service, the fake is stricter too:
a Gemini key passed in the URL (?key=) is refused, because the program must
only ever send it in the x-goog-api-key header.

Control channel: one JSON command per line on stdin, one JSON answer per line
on stdout. The first stdout line is {"port": N}. EOF on stdin ends the server.
  {"cmd": "enqueue", "route": R, "model": M?, "reply": {...}}  scripted replies,
      consumed in order after a request has passed validation. A reply is
      {"status", "body", "headers"} or {"preset": NAME, ...} or
      {"behaviour": "hang"|"close_mid"|"malformed"|"html"|"echo_key"}; "echo_key"
      is a 200 text page that quotes the request's key after "offset" filler
      characters, as a misconfigured gateway may.
  {"cmd": "set", ...}       keys, reply texts, speech length (tts_seconds),
                            upload processing polls
  {"cmd": "requests"}       every request seen, oldest first
  {"cmd": "reset"}
Routes: gemini.generate, gemini.upload_start, gemini.upload_chunk,
gemini.file_get, openai.chat, anthropic.messages, openai.images_generate,
openai.images_edit, kling.create, kling.query, kling.video.

Kling (image to video): every request must carry a JWT signed with HS256 by
the secret key of a known access key (STATE "kling_keys"), with the header
{"alg":"HS256","typ":"JWT"}, "iss" = the access key, "nbf" not in the future
and "exp" not past; each query of a task moves it along STATE
"kling_statuses" (the last one repeats) and a finished task points at
/kling/videos/<task id>.mp4, which serves the file STATE "kling_video_file".
"""

import base64
import binascii
import http.server
import json
import re
import hashlib
import hmac
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import uuid
import zlib

LOCK = threading.Lock()
STOP = threading.Event()

GEMINI_MODELS = {
    "gemini-2.5-flash", "gemini-2.0-flash", "gemini-2.5-flash-lite", "gemini-2.0-flash-lite",
    "gemini-2.5-flash-image", "gemini-3.1-flash-image", "gemini-2.5-flash-preview-tts",
    "gemini-3.1-flash-tts-preview",
}
GEMINI_VOICES = {
    "Zephyr", "Puck", "Charon", "Kore", "Fenrir", "Leda", "Orus", "Aoede", "Callirrhoe", "Autonoe",
    "Enceladus", "Iapetus", "Umbriel", "Algieba", "Despina", "Erinome", "Algenib", "Rasalgethi",
    "Laomedeia", "Achernar", "Alnilam", "Schedar", "Gacrux", "Pulcherrima", "Achird", "Zubenelgenubi",
    "Vindemiatrix", "Sadachbia", "Sadaltager", "Sulafat",
}
GENERATE_MEMBERS = {"contents", "systemInstruction", "system_instruction", "generationConfig",
                    "generation_config", "safetySettings", "safety_settings", "tools", "toolConfig",
                    "tool_config", "cachedContent", "cached_content"}
GENERATION_CONFIG_MEMBERS = {
    "temperature", "topP", "top_p", "topK", "top_k", "candidateCount", "candidate_count",
    "maxOutputTokens", "max_output_tokens", "stopSequences", "stop_sequences", "responseMimeType",
    "response_mime_type", "responseModalities", "response_modalities", "speechConfig", "speech_config",
    "responseSchema", "response_schema", "seed", "thinkingConfig", "thinking_config",
}
OPENAI_MEMBERS = {
    "model", "messages", "temperature", "max_tokens", "max_completion_tokens", "top_p", "n", "stream",
    "stop", "presence_penalty", "frequency_penalty", "logit_bias", "logprobs", "top_logprobs", "user",
    "response_format", "seed", "tools", "tool_choice", "parallel_tool_calls", "store", "metadata",
    "reasoning_effort", "service_tier", "stream_options", "modalities", "audio", "prediction",
}
OPENAI_MODELS = {"gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.1-mini"}
ANTHROPIC_MEMBERS = {
    "model", "max_tokens", "messages", "system", "temperature", "top_p", "top_k", "stop_sequences",
    "stream", "metadata", "tools", "tool_choice", "thinking", "service_tier",
}
ANTHROPIC_MODELS = {"claude-sonnet-4-6", "claude-opus-4-6", "claude-haiku-4-5"}
OPENAI_IMAGE_MODELS = {"gpt-image-1", "gpt-image-1-mini", "gpt-image-1.5", "dall-e-2", "dall-e-3"}
OPENAI_IMAGE_SIZES = {
    "gpt-image-1": {"1024x1024", "1536x1024", "1024x1536", "auto"},
    "gpt-image-1-mini": {"1024x1024", "1536x1024", "1024x1536", "auto"},
    "gpt-image-1.5": {"1024x1024", "1536x1024", "1024x1536", "auto"},
    "dall-e-3": {"1024x1024", "1792x1024", "1024x1792"},
    "dall-e-2": {"256x256", "512x512", "1024x1024"},
}
OPENAI_GENERATE_MEMBERS = {
    "prompt", "model", "n", "size", "quality", "background", "output_format", "output_compression",
    "moderation", "response_format", "style", "user", "partial_images", "stream",
}
OPENAI_EDIT_FIELDS = {
    "image", "image[]", "mask", "prompt", "model", "n", "size", "quality", "background", "input_fidelity",
    "output_format", "output_compression", "moderation", "response_format", "user", "partial_images", "stream",
}
KLING_MODELS = {"kling-v1", "kling-v1-5", "kling-v1-6", "kling-v2-master", "kling-v2-1", "kling-v2-1-master",
                "kling-v2-5-turbo", "kling-v2-6", "kling-v3"}
KLING_MEMBERS = {"model_name", "model", "image", "image_tail", "prompt", "negative_prompt", "cfg_scale", "mode",
                 "duration", "static_mask", "dynamic_masks", "camera_control", "callback_url", "external_task_id"}
KLING_ACCESS_KEY = "ak-test-kling-0123456789"
KLING_SECRET_KEY = "sk-test-kling-secret-0123456789abcdef"
PNG_CACHE = {}


def make_png(width, height, shade=0):
    """A real RGB PNG (a gradient), as image services return."""
    key = (width, height, shade)
    if key not in PNG_CACHE:
        rows = b"".join(b"\x00" + bytes(((y * 255) // max(1, height - 1), shade % 256, 128)) * width
                        for y in range(height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        PNG_CACHE[key] = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                          + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    return PNG_CACHE[key]


def image_size(data):
    """(format, width, height) of PNG or JPEG bytes, or None."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return "png", *struct.unpack(">II", data[16:24])
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            if data[i] != 0xFF:
                return None
            marker = data[i + 1]
            length = struct.unpack(">H", data[i + 2:i + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                h, w = struct.unpack(">HH", data[i + 5:i + 9])
                return "jpeg", w, h
            i += 2 + length
    return None

STATE = {}


def reset_state():
    STATE.clear()
    STATE.update({
        "gemini_keys": ["AIzaTestKey-gemini-0123456789"],
        "openai_keys": ["sk-test-openai-0123456789abcdef"],
        "anthropic_keys": ["sk-ant-test-0123456789abcdef"],
        "reply_text": None,
        "tts_seconds": 0.2,
        "anthropic_blocks": None,
        "processing_polls": 0,
        "file_final_state": "ACTIVE",
        "queues": {},
        "requests": [],
        "files": {},
        "uploads": {},
        "kling_keys": {KLING_ACCESS_KEY: KLING_SECRET_KEY},
        "kling_statuses": ["processing", "succeed"],
        "kling_video_file": None,
        "kling_fail_msg": "",
        "kling_tasks": {},
    })


reset_state()


def gemini_error(code, status, message, details=None):
    error = {"code": code, "message": message, "status": status}
    if details is not None:
        error["details"] = details
    return code, {"error": error}


def gemini_unknown_name(name, where=None):
    at = f" at '{where}'" if where else ""
    message = f'Invalid JSON payload received. Unknown name "{name}"{at}: Cannot find field.'
    return gemini_error(400, "INVALID_ARGUMENT", message, [{
        "@type": "type.googleapis.com/google.rpc.BadRequest",
        "fieldViolations": [{"field": where or "", "description": message}],
    }])


def openai_error(code, message, etype="invalid_request_error", param=None, ecode=None):
    return code, {"error": {"message": message, "type": etype, "param": param, "code": ecode}}


def anthropic_error(code, etype, message):
    return code, {"type": "error", "error": {"type": etype, "message": message},
                  "request_id": "req_" + uuid.uuid4().hex[:24]}


def preset(reply):
    name = reply["preset"]
    if name == "gemini_quota":
        details = [
            {"@type": "type.googleapis.com/google.rpc.QuotaFailure", "violations": [{
                "quotaMetric": "generativelanguage.googleapis.com/generate_content_free_tier_requests",
                "quotaId": "GenerateRequestsPerMinutePerProjectPerModel-FreeTier",
                "quotaDimensions": {"location": "global", "model": reply.get("model", "gemini-2.5-flash")},
                "quotaValue": "10"}]},
            {"@type": "type.googleapis.com/google.rpc.Help", "links": [{
                "description": "Learn more about Gemini API quotas",
                "url": "https://ai.google.dev/gemini-api/docs/rate-limits"}]},
        ]
        if reply.get("retry_delay") is not None:
            details.append({"@type": "type.googleapis.com/google.rpc.RetryInfo",
                            "retryDelay": reply["retry_delay"]})
        return gemini_error(429, "RESOURCE_EXHAUSTED",
                            "You exceeded your current quota, please check your plan and billing details. "
                            "For more information on this error, head to: "
                            "https://ai.google.dev/gemini-api/docs/rate-limits.", details)
    if name == "gemini_depleted":
        return gemini_error(429, "RESOURCE_EXHAUSTED",
                            "Your prepayment credits are depleted. Please go to AI Studio at "
                            "https://ai.studio/projects to manage your project and billing.")
    if name == "gemini_invalid_argument":
        return gemini_error(400, "INVALID_ARGUMENT", "Request contains an invalid argument.")
    if name == "gemini_unavailable":
        return gemini_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later.")
    if name == "gemini_prompt_blocked":
        # The prompt itself refused: 200 with promptFeedback and no candidates.
        return 200, {"promptFeedback": {"blockReason": reply.get("reason", "PROHIBITED_CONTENT")},
                     "usageMetadata": {"promptTokenCount": 5, "totalTokenCount": 5},
                     "modelVersion": reply.get("model", "gemini-2.5-flash")}
    if name == "gemini_candidate_blocked":
        # The answer stopped for a safety or recitation reason, with no content.
        return 200, {"candidates": [{"finishReason": reply.get("reason", "SAFETY"), "index": 0}],
                     "usageMetadata": {"promptTokenCount": 5, "totalTokenCount": 5},
                     "modelVersion": reply.get("model", "gemini-2.5-flash")}
    if name == "openai_quota":
        return openai_error(429, "You exceeded your current quota, please check your plan and billing "
                                 "details. For more information on this error, read the docs: "
                                 "https://platform.openai.com/docs/guides/error-codes/api-errors.",
                            "insufficient_quota", None, "insufficient_quota")
    if name == "openai_server_error":
        return openai_error(500, "The server had an error while processing your request. Sorry about that!",
                            "server_error")
    if name == "anthropic_overloaded":
        return anthropic_error(529, "overloaded_error", "Overloaded")
    if name == "anthropic_rate_limit":
        return anthropic_error(429, "rate_limit_error",
                               "This request would exceed your account's rate limit. Please try again later.")
    if name == "openai_image_rejected":
        return openai_error(400, "Your request was rejected as a result of our safety system. Your prompt may "
                                 "contain text that is not allowed by our safety system.",
                            "image_generation_user_error", None, "moderation_blocked")
    if name == "kling_1102":
        # The documented meaning of 1102; the wording of the real message is not known.
        return 429, kling_body(1102, "Resource pack exhausted or expired")
    if name == "kling_1303":
        return 429, kling_body(1303, "parallel task over resource pack limit")
    raise ValueError("unknown preset " + name)


def kling_body(code, message, data=None):
    body = {"code": code, "message": message, "request_id": str(uuid.uuid4())}
    if data is not None:
        body["data"] = data
    return body


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mask(key):
    if len(key) < 8:
        return "***"
    return key[:5] + "*" * 8 + key[-4:]


def is_b64(text):
    try:
        base64.b64decode(text, validate=True)
        return True
    except (binascii.Error, ValueError, TypeError):
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeAI/1.0"

    def log_message(self, fmt, *args):
        pass

    # --- plumbing -------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_json(self, code, body, headers=None):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def record(self, route, raw, parsed, model=None):
        with LOCK:
            STATE["requests"].append({
                "route": route, "method": self.command, "path": self.path, "model": model,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": parsed if parsed is not None else raw.decode("utf-8", "replace")[:2000],
            })

    def scripted(self, route, model=None):
        with LOCK:
            queue = STATE["queues"].get(route, [])
            for i, item in enumerate(queue):
                if item.get("model") in (None, model):
                    return queue.pop(i)["reply"]
        return None

    def play(self, reply, extra_headers=None):
        """Sends a scripted reply. Returns True when it handled the request."""
        behaviour = reply.get("behaviour")
        if behaviour == "delay":
            # Answers `then` after a pause, as a slow service would.
            STOP.wait(reply.get("seconds", 1))
            return self.play(reply["then"], extra_headers)
        if behaviour == "hang":
            STOP.wait(reply.get("seconds", 60))
            self.close_connection = True
            return True
        if behaviour == "close_mid":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(b'{"candidates": [{"content": {"parts": [{"text": "corta')
            self.wfile.flush()
            self.close_connection = True
            return True
        if behaviour == "malformed":
            data = b'{"candidates": [ this is not json'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        if behaviour == "html":
            data = b"<html><body><h1>502 Bad Gateway</h1></body></html>"
            self.send_response(reply.get("status", 502))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        if behaviour == "echo_key":
            key = self.headers.get("x-api-key") or self.headers.get("x-goog-api-key") or ""
            authorization = self.headers.get("Authorization", "")
            if not key and authorization.startswith("Bearer "):
                key = authorization[len("Bearer "):]
            data = ("x" * reply.get("offset", 0) + key + " <- chave recebida").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        if "preset" in reply:
            code, body = preset(reply)
        else:
            code, body = reply.get("status", 200), reply.get("body", {})
        headers = dict(extra_headers or {})
        headers.update(reply.get("headers", {}))
        self.send_json(code, body, headers)
        return True

    # --- dispatch -------------------------------------------------------
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.read_body()
        path = url.path
        query = urllib.parse.parse_qs(url.query)
        if path.startswith("/v1beta/models/") and path.endswith(":generateContent"):
            return self.gemini_generate(path, query, raw)
        if path == "/upload/v1beta/files" and "upload_id" in query:
            return self.gemini_upload_chunk(query, raw)
        if path == "/upload/v1beta/files":
            return self.gemini_upload_start(query, raw)
        if path.startswith("/v1beta/files/"):
            return self.gemini_file_get(path, query, raw)
        if path.startswith("/download/"):
            return self.download(path, query)
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if path == "/echo":
            self.record("echo", raw, None)
            return self.send_json(200, {"method": self.command,
                                        "headers": {k.lower(): v for k, v in self.headers.items()},
                                        "body_b64": base64.b64encode(raw).decode()})
        if path == "/v1/chat/completions":
            return self.openai_chat(raw)
        if path == "/v1/messages":
            return self.anthropic_messages(raw)
        if path == "/v1/images/generations":
            return self.openai_images_generate(raw)
        if path == "/v1/images/edits":
            return self.openai_images_edit(raw)
        if path == "/v1/videos/image2video":
            return self.kling_create(raw)
        if path.startswith("/v1/videos/image2video/"):
            return self.kling_query(path, raw)
        if path.startswith("/kling/videos/"):
            return self.kling_video(path)
        self.send_json(404, {"error": {"code": 404, "message": "Not Found", "status": "NOT_FOUND"}})

    # --- plain downloads ------------------------------------------------
    def download(self, path, query):
        """GET /download/<size>[?slow=1]: deterministic bytes i % 251."""
        self.record("download", b"", None)
        reply = self.scripted("download")
        if reply is not None:
            return self.play(reply)
        size = int(path.rsplit("/", 1)[-1])
        data = bytes(i % 251 for i in range(size))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        step = 65536
        for start in range(0, size, step):
            try:
                self.wfile.write(data[start:start + step])
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return None
            if "slow" in query:
                if STOP.wait(0.2):
                    return None
        return None

    # --- Gemini ---------------------------------------------------------
    def gemini_auth(self, query):
        if "key" in query:
            return gemini_error(400, "INVALID_ARGUMENT",
                                "This fake refuses API keys in the URL: send the x-goog-api-key header.")
        key = self.headers.get("x-goog-api-key")
        if not key:
            return gemini_error(403, "PERMISSION_DENIED",
                                "Method doesn't allow unregistered callers (callers without established "
                                "identity). Please use API Key or other form of API consumer identity to "
                                "call this API.")
        if key not in STATE["gemini_keys"]:
            message = "API key not valid. Please pass a valid API key."
            return gemini_error(400, "INVALID_ARGUMENT", message, [
                {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "API_KEY_INVALID",
                 "domain": "googleapis.com",
                 "metadata": {"service": "generativelanguage.googleapis.com"}},
                {"@type": "type.googleapis.com/google.rpc.LocalizedMessage", "locale": "en-US",
                 "message": message},
            ])
        return None

    def json_body(self, raw):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/json":
            return None, "content type must be application/json"
        try:
            return json.loads(raw.decode("utf-8")), None
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            return None, str(e)

    def check_part(self, part, where):
        if not isinstance(part, dict):
            return gemini_error(400, "INVALID_ARGUMENT", f"Invalid value at '{where}': expected an object.")
        data_members = []
        for name, value in part.items():
            if name in ("text",):
                if not isinstance(value, str):
                    return gemini_error(400, "INVALID_ARGUMENT",
                                        f"Invalid value at '{where}.text' (TYPE_STRING)")
                data_members.append(name)
            elif name in ("inlineData", "inline_data"):
                if not isinstance(value, dict):
                    return gemini_error(400, "INVALID_ARGUMENT", f"Invalid value at '{where}.{name}'")
                for sub in value:
                    if sub not in ("mimeType", "mime_type", "data"):
                        return gemini_unknown_name(sub, f"{where}.inline_data")
                mime = value.get("mimeType", value.get("mime_type"))
                if not mime or "data" not in value:
                    return gemini_error(400, "INVALID_ARGUMENT",
                                        f"* GenerateContentRequest.{where}.inline_data.mime_type: "
                                        "mime_type is not specified\n" if not mime else
                                        f"* GenerateContentRequest.{where}.inline_data.data: "
                                        "data is not specified\n")
                if not isinstance(value["data"], str) or not is_b64(value["data"]):
                    return gemini_error(400, "INVALID_ARGUMENT",
                                        f"Invalid value at '{where}.inline_data.data' (TYPE_BYTES), "
                                        "Base64 decoding failed")
                data_members.append(name)
            elif name in ("fileData", "file_data"):
                if not isinstance(value, dict):
                    return gemini_error(400, "INVALID_ARGUMENT", f"Invalid value at '{where}.{name}'")
                for sub in value:
                    if sub not in ("mimeType", "mime_type", "fileUri", "file_uri"):
                        return gemini_unknown_name(sub, f"{where}.file_data")
                uri = value.get("fileUri", value.get("file_uri"))
                if not uri:
                    return gemini_error(400, "INVALID_ARGUMENT",
                                        f"* GenerateContentRequest.{where}.file_data.file_uri: "
                                        "file_uri is not specified\n")
                file_id = uri.rstrip("/").split("/")[-1]
                with LOCK:
                    f = STATE["files"].get(file_id)
                if f is None:
                    return gemini_error(403, "PERMISSION_DENIED",
                                        f"You do not have permission to access the File {file_id} "
                                        "or it may not exist.")
                if f["state"] != "ACTIVE":
                    return gemini_error(400, "FAILED_PRECONDITION",
                                        f"The File {file_id} is not in an ACTIVE state and usage is "
                                        "not allowed.")
                data_members.append(name)
            elif name in ("functionCall", "function_call", "functionResponse", "function_response"):
                data_members.append(name)
            elif name in ("thought", "thoughtSignature", "thought_signature"):
                pass  # flags beside the data, not data themselves
            else:
                return gemini_unknown_name(name, where)
        if len(data_members) != 1:
            return gemini_error(400, "INVALID_ARGUMENT",
                                f"Invalid value at '{where}': a part must hold exactly one of text, "
                                "inline_data or file_data.")
        return None

    def check_content(self, content, where, allow_role=True):
        if not isinstance(content, dict):
            return gemini_error(400, "INVALID_ARGUMENT", f"Invalid value at '{where}': expected an object.")
        for name in content:
            if name not in ("role", "parts"):
                return gemini_unknown_name(name, where)
        if "role" in content:
            if not allow_role and content["role"] not in ("user", "system"):
                return gemini_error(400, "INVALID_ARGUMENT", f"Invalid role at '{where}.role'.")
            if allow_role and content["role"] not in ("user", "model"):
                return gemini_error(400, "INVALID_ARGUMENT",
                                    f"Please use a valid role: user, model. (at '{where}.role')")
        parts = content.get("parts")
        if not isinstance(parts, list) or not parts:
            return gemini_error(400, "INVALID_ARGUMENT",
                                f"* GenerateContentRequest.{where}.parts: contents.parts must not be empty.\n")
        for i, part in enumerate(parts):
            err = self.check_part(part, f"{where}.parts[{i}]")
            if err:
                return err
        return None

    def gemini_generate(self, path, query, raw):
        model = path[len("/v1beta/models/"):-len(":generateContent")]
        body, perr = self.json_body(raw)
        self.record("gemini.generate", raw, body, model)
        err = self.gemini_auth(query)
        if err:
            return self.send_json(*err)
        if perr is not None:
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                f"Invalid JSON payload received. {perr}"))
        if not isinstance(body, dict):
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received."))
        for name in body:
            if name not in GENERATE_MEMBERS:
                return self.send_json(*gemini_unknown_name(name))
        contents = body.get("contents")
        if not isinstance(contents, list) or not contents:
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                "* GenerateContentRequest.contents: contents is not specified\n"))
        for i, content in enumerate(contents):
            err = self.check_content(content, f"contents[{i}]")
            if err:
                return self.send_json(*err)
        system = body.get("systemInstruction", body.get("system_instruction"))
        if system is not None:
            err = self.check_content(system, "system_instruction", allow_role=False)
            if err:
                return self.send_json(*err)
        config = body.get("generationConfig", body.get("generation_config", {}))
        if not isinstance(config, dict):
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                "Invalid value at 'generation_config'"))
        for name in config:
            if name not in GENERATION_CONFIG_MEMBERS:
                return self.send_json(*gemini_unknown_name(name, "generation_config"))
        modalities = config.get("responseModalities", config.get("response_modalities", []))
        for m in modalities:
            if m not in ("TEXT", "IMAGE", "AUDIO"):
                return self.send_json(*gemini_error(
                    400, "INVALID_ARGUMENT",
                    f"Invalid value at 'generation_config.response_modalities[0]' "
                    f"(type.googleapis.com/google.ai.generativelanguage.v1beta.GenerationConfig.Modality), "
                    f"\"{m}\""))
        speech = config.get("speechConfig", config.get("speech_config"))
        if speech is not None:
            voice = (speech.get("voiceConfig") or speech.get("voice_config") or {})
            prebuilt = voice.get("prebuiltVoiceConfig") or voice.get("prebuilt_voice_config") or {}
            name = prebuilt.get("voiceName", prebuilt.get("voice_name"))
            if name not in GEMINI_VOICES:
                return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                    f"Voice name {name} is not supported."))
        if model not in GEMINI_MODELS:
            return self.send_json(*gemini_error(
                404, "NOT_FOUND",
                f"models/{model} is not found for API version v1beta, or is not supported for "
                "generateContent. Call ListModels to see the list of available models and their "
                "supported methods."))
        reply = self.scripted("gemini.generate", model)
        if reply is not None:
            return self.play(reply)

        last_text = ""
        for content in contents:
            for part in content["parts"]:
                if "text" in part:
                    last_text = part["text"]
        if "AUDIO" in modalities:
            # A 500 Hz sawtooth at 24 kHz, as long as "tts_seconds" says.
            samples = int(24000 * STATE["tts_seconds"])
            period = b"".join(int(1000 * ((i % 48) - 24) / 24).to_bytes(2, "little", signed=True)
                              for i in range(48))
            pcm = (period * (samples // 48 + 1))[:2 * samples]
            parts = [{"inlineData": {"mimeType": "audio/L16;codec=pcm;rate=24000",
                                     "data": base64.b64encode(pcm).decode()}}]
        elif "IMAGE" in modalities or "image" in model:
            png = make_png(1024, 1024, len(last_text))
            parts = [{"text": "Aqui está a imagem."},
                     {"inlineData": {"mimeType": "image/png", "data": base64.b64encode(png).decode()}}]
        else:
            text = STATE["reply_text"] if STATE["reply_text"] is not None else f"Gemini falso: {last_text}"
            parts = [{"text": text}]
        self.send_json(200, {
            "candidates": [{"content": {"parts": parts, "role": "model"}, "finishReason": "STOP", "index": 0}],
            "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 7, "totalTokenCount": 12},
            "modelVersion": model,
            "responseId": uuid.uuid4().hex[:20],
        })

    def gemini_upload_start(self, query, raw):
        body, perr = self.json_body(raw)
        self.record("gemini.upload_start", raw, body)
        err = self.gemini_auth(query)
        if err:
            return self.send_json(*err)
        h = self.headers
        if h.get("X-Goog-Upload-Protocol") != "resumable" or h.get("X-Goog-Upload-Command") != "start":
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                "Upload protocol headers missing or wrong."))
        length = h.get("X-Goog-Upload-Header-Content-Length")
        mime = h.get("X-Goog-Upload-Header-Content-Type")
        if length is None or not length.isdigit() or not mime:
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                "X-Goog-Upload-Header-Content-Length/Type missing."))
        if perr is not None or not isinstance(body, dict):
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received."))
        for name in body:
            if name != "file":
                return self.send_json(*gemini_unknown_name(name))
        for name in body.get("file", {}):
            if name not in ("display_name", "displayName", "mime_type", "mimeType"):
                return self.send_json(*gemini_unknown_name(name, "file"))
        reply = self.scripted("gemini.upload_start")
        if reply is not None:
            return self.play(reply)
        upload_id = uuid.uuid4().hex
        with LOCK:
            STATE["uploads"][upload_id] = {
                "length": int(length), "mime": mime, "received": b"",
                "display_name": body.get("file", {}).get("display_name",
                                                         body.get("file", {}).get("displayName", "")),
            }
        host = h.get("Host")
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        url = f"{scheme}://{host}/upload/v1beta/files?upload_id={upload_id}&upload_protocol=resumable"
        self.send_json(200, {}, {"X-Goog-Upload-URL": url, "X-Goog-Upload-Status": "active",
                                 "X-Goog-Upload-Chunk-Granularity": "8388608"})

    def gemini_upload_chunk(self, query, raw):
        self.record("gemini.upload_chunk", raw[:64], None)
        upload_id = query["upload_id"][0]
        with LOCK:
            up = STATE["uploads"].get(upload_id)
        if up is None:
            return self.send_json(*gemini_error(404, "NOT_FOUND", "Upload session not found."))
        command = (self.headers.get("X-Goog-Upload-Command") or "").replace(" ", "")
        offset = self.headers.get("X-Goog-Upload-Offset")
        if command not in ("upload", "upload,finalize") or offset is None:
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT", "Bad upload command."))
        if int(offset) != len(up["received"]):
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                f"Offset {offset} does not match {len(up['received'])}."))
        reply = self.scripted("gemini.upload_chunk")
        if reply is not None:
            return self.play(reply)
        up["received"] += raw
        if command == "upload":
            return self.send_json(200, {}, {"X-Goog-Upload-Status": "active"})
        if len(up["received"]) != up["length"]:
            return self.send_json(*gemini_error(400, "INVALID_ARGUMENT",
                                                "Upload size does not match the declared length."))
        file_id = uuid.uuid4().hex[:12]
        host = self.headers.get("Host")
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        with LOCK:
            polls = STATE["processing_polls"]
            f = {"name": f"files/{file_id}", "displayName": up["display_name"], "mimeType": up["mime"],
                 "sizeBytes": str(up["length"]), "createTime": "2026-12-14T06:00:00.000000Z",
                 "updateTime": "2026-12-14T06:00:00.000000Z",
                 "expirationTime": "2026-12-16T06:00:00.000000Z",
                 "sha256Hash": base64.b64encode(b"0" * 32).decode(),
                 "uri": f"{scheme}://{host}/v1beta/files/{file_id}",
                 "state": "PROCESSING" if polls > 0 else STATE["file_final_state"],
                 "source": "UPLOADED", "polls_left": polls, "content": up["received"]}
            STATE["files"][file_id] = f
        public = {k: v for k, v in f.items() if k not in ("polls_left", "content")}
        self.send_json(200, {"file": public}, {"X-Goog-Upload-Status": "final"})

    def gemini_file_get(self, path, query, raw):
        self.record("gemini.file_get", raw, None)
        err = self.gemini_auth(query)
        if err:
            return self.send_json(*err)
        file_id = path.rsplit("/", 1)[-1]
        with LOCK:
            f = STATE["files"].get(file_id)
            if f is not None and f["state"] == "PROCESSING":
                f["polls_left"] -= 1
                if f["polls_left"] <= 0:
                    f["state"] = STATE["file_final_state"]
        if f is None:
            return self.send_json(*gemini_error(403, "PERMISSION_DENIED",
                                                f"You do not have permission to access the File {file_id} "
                                                "or it may not exist."))
        if self.command == "DELETE":
            with LOCK:
                STATE["files"].pop(file_id, None)
            return self.send_json(200, {})
        self.send_json(200, {k: v for k, v in f.items() if k not in ("polls_left", "content")})

    # --- OpenAI ---------------------------------------------------------
    def openai_chat(self, raw):
        body, perr = self.json_body(raw)
        self.record("openai.chat", raw, body, body.get("model") if isinstance(body, dict) else None)
        if self.command != "POST":
            return self.send_json(*openai_error(405, "Method not allowed."))
        auth = self.headers.get("Authorization")
        if not auth:
            return self.send_json(*openai_error(
                401, "You didn't provide an API key. You need to provide your API key in an Authorization "
                     "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password field "
                     "(with blank username) if you're accessing the API from your browser and are prompted "
                     "for a username and password. You can obtain an API key from "
                     "https://platform.openai.com/account/api-keys."))
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if key not in STATE["openai_keys"]:
            return self.send_json(*openai_error(
                401, f"Incorrect API key provided: {mask(key)}. You can find your API key at "
                     "https://platform.openai.com/account/api-keys.", "invalid_request_error", None,
                "invalid_api_key"))
        if perr is not None or not isinstance(body, dict):
            return self.send_json(*openai_error(
                400, "We could not parse the JSON body of your request. (HINT: This likely means you aren't "
                     "using your HTTP library correctly. The OpenAI API expects a JSON payload, but what was "
                     "sent was not valid JSON. If you have trouble figuring out how to fix this, please "
                     "contact us through our help center at help.openai.com.)"))
        for name in body:
            if name not in OPENAI_MEMBERS:
                return self.send_json(*openai_error(400, f"Unrecognized request argument supplied: {name}"))
        if "model" not in body:
            return self.send_json(*openai_error(400, "you must provide a model parameter"))
        if "messages" not in body:
            return self.send_json(*openai_error(400, "Missing required parameter: 'messages'.", param="messages",
                                                ecode="missing_required_parameter"))
        messages = body["messages"]
        if not isinstance(messages, list) or not messages:
            return self.send_json(*openai_error(400, "Invalid 'messages': empty array. Expected an array "
                                                     "with minimum length 1, but got an empty array instead.",
                                                param="messages", ecode="empty_array"))
        for i, m in enumerate(messages):
            if not isinstance(m, dict):
                return self.send_json(*openai_error(400, f"Invalid type for 'messages[{i}]'."))
            for name in m:
                if name not in ("role", "content", "name", "tool_calls", "tool_call_id", "refusal"):
                    return self.send_json(*openai_error(
                        400, f"Additional properties are not allowed ('{name}' was unexpected) - "
                             f"'messages.{i}'"))
            if m.get("role") not in ("system", "developer", "user", "assistant", "tool"):
                return self.send_json(*openai_error(
                    400, f"Invalid value: '{m.get('role')}'. Supported values are: 'system', 'assistant', "
                         "'user', 'function', 'tool', and 'developer'.", param=f"messages[{i}].role",
                    ecode="invalid_value"))
            if not isinstance(m.get("content"), (str, list)):
                return self.send_json(*openai_error(400, f"Invalid type for 'messages[{i}].content'.",
                                                    param=f"messages[{i}].content"))
        temperature = body.get("temperature", 1)
        if not isinstance(temperature, (int, float)) or not 0 <= temperature <= 2:
            return self.send_json(*openai_error(400, "Invalid 'temperature'.", param="temperature"))
        for name in ("max_tokens", "max_completion_tokens"):
            if name in body and (not isinstance(body[name], int) or body[name] < 1):
                return self.send_json(*openai_error(400, f"Invalid '{name}'.", param=name))
        if body["model"] not in OPENAI_MODELS:
            return self.send_json(*openai_error(
                404, f"The model `{body['model']}` does not exist or you do not have access to it.",
                ecode="model_not_found"))
        reply = self.scripted("openai.chat")
        if reply is not None:
            return self.play(reply)
        last = next((m["content"] for m in reversed(messages) if m["role"] == "user"), "")
        text = STATE["reply_text"] if STATE["reply_text"] is not None else f"ChatGPT falso: {last}"
        self.send_json(200, {
            "id": "chatcmpl-" + uuid.uuid4().hex[:24], "object": "chat.completion", "created": int(time.time()),
            "model": "gpt-4o-2024-08-06",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text, "refusal": None},
                         "logprobs": None, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 9, "completion_tokens": 12, "total_tokens": 21},
            "system_fingerprint": "fp_fake", "service_tier": "default",
        })

    # --- OpenAI images -------------------------------------------------
    def openai_auth(self):
        auth = self.headers.get("Authorization")
        if not auth:
            return openai_error(
                401, "You didn't provide an API key. You need to provide your API key in an Authorization "
                     "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password field "
                     "(with blank username) if you're accessing the API from your browser and are prompted "
                     "for a username and password. You can obtain an API key from "
                     "https://platform.openai.com/account/api-keys.")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if key not in STATE["openai_keys"]:
            return openai_error(
                401, f"Incorrect API key provided: {mask(key)}. You can find your API key at "
                     "https://platform.openai.com/account/api-keys.", "invalid_request_error", None,
                "invalid_api_key")
        return None

    def check_image_options(self, fields):
        """The members both image endpoints share; returns an error tuple or None."""
        model = fields.get("model", "dall-e-2")
        if model not in OPENAI_IMAGE_MODELS:
            return openai_error(400, f"Invalid value for 'model' = {model}.", param="model", ecode="invalid_value")
        prompt = fields.get("prompt")
        if not isinstance(prompt, str) or not prompt:
            return openai_error(400, "Missing required parameter: 'prompt'.", param="prompt",
                                ecode="missing_required_parameter")
        limit = 32000 if model.startswith("gpt-image") else (4000 if model == "dall-e-3" else 1000)
        if len(prompt) > limit:
            return openai_error(400, f"Invalid 'prompt': string too long. Expected a string with maximum length "
                                     f"{limit}, but got a string with length {len(prompt)} instead.",
                                param="prompt", ecode="string_above_max_length")
        size = fields.get("size", "auto" if model.startswith("gpt-image") else "1024x1024")
        if size not in OPENAI_IMAGE_SIZES[model]:
            supported = ", ".join(f"'{v}'" for v in sorted(OPENAI_IMAGE_SIZES[model]))
            return openai_error(400, f"Invalid value: '{size}'. Supported values are: {supported}.",
                                param="size", ecode="invalid_value")
        if model.startswith("gpt-image") and "response_format" in fields:
            return openai_error(400, "Unknown parameter: 'response_format'.", param="response_format",
                                ecode="unknown_parameter")
        return None

    def image_reply(self, fields):
        size = fields.get("size", "1024x1024")
        w, h = (1024, 1024) if size == "auto" else (int(v) for v in size.split("x"))
        png = make_png(w, h, len(fields.get("prompt", "")))
        return {"created": int(time.time()), "background": "opaque", "output_format": "png", "quality": "high",
                "size": f"{w}x{h}", "data": [{"b64_json": base64.b64encode(png).decode()}],
                "usage": {"input_tokens": 50, "input_tokens_details": {"image_tokens": 0, "text_tokens": 50},
                          "output_tokens": 4160, "total_tokens": 4210}}

    def openai_images_generate(self, raw):
        body, perr = self.json_body(raw)
        self.record("openai.images_generate", raw, body, body.get("model") if isinstance(body, dict) else None)
        if self.command != "POST":
            return self.send_json(*openai_error(405, "Method not allowed."))
        err = self.openai_auth()
        if err:
            return self.send_json(*err)
        if perr is not None or not isinstance(body, dict):
            return self.send_json(*openai_error(
                400, "We could not parse the JSON body of your request. (HINT: This likely means you aren't "
                     "using your HTTP library correctly. The OpenAI API expects a JSON payload, but what was "
                     "sent was not valid JSON.)"))
        for name in body:
            if name not in OPENAI_GENERATE_MEMBERS:
                return self.send_json(*openai_error(400, f"Unrecognized request argument supplied: {name}"))
        err = self.check_image_options(body)
        if err:
            return self.send_json(*err)
        reply = self.scripted("openai.images_generate")
        if reply is not None:
            return self.play(reply)
        self.send_json(200, self.image_reply(body))

    def parse_multipart(self, raw):
        """RFC 7578 form data; returns (fields, files) or raises ValueError."""
        ctype = self.headers.get("Content-Type") or ""
        match = re.fullmatch(r'multipart/form-data;\s*boundary=("?)([0-9A-Za-z\'()+_,\-./:=? ]{1,70})\1', ctype)
        if not match:
            raise ValueError(f"Invalid Content-Type header ({ctype}), expected multipart/form-data.")
        delimiter = b"--" + match.group(2).encode()
        if not raw.startswith(delimiter + b"\r\n"):
            raise ValueError("body does not start with the boundary")
        end = raw.find(b"\r\n" + delimiter + b"--")
        if end < 0 or raw[end + len(delimiter) + 4:] not in (b"", b"\r\n"):
            raise ValueError("body does not end with the closing boundary")
        fields, files = {}, []
        for chunk in raw[len(delimiter) + 2:end].split(b"\r\n" + delimiter + b"\r\n"):
            head, sep, data = chunk.partition(b"\r\n\r\n")
            if not sep:
                raise ValueError("part without a blank line after its headers")
            headers = {}
            for line in head.decode("utf-8").split("\r\n"):
                name, colon, value = line.partition(":")
                if not colon or not re.fullmatch(r"[A-Za-z0-9-]+", name):
                    raise ValueError(f"malformed part header {line!r}")
                headers[name.strip().lower()] = value.strip()
            disposition = headers.get("content-disposition", "")
            # form-data; name="..."[; filename="..."], each value quoted, nothing left over.
            m = re.fullmatch(r'form-data; name="([^"\r\n]*)"(?:; filename="([^"\r\n]*)")?', disposition)
            if not m:
                raise ValueError(f"malformed Content-Disposition {disposition!r}")
            name, filename = m.group(1), m.group(2)
            if filename is None:
                if "content-type" in headers:
                    raise ValueError(f"text field {name} with a Content-Type")
                fields[name] = data.decode("utf-8")
            else:
                files.append({"name": name, "filename": filename, "content_type": headers.get("content-type", ""),
                              "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "data": data})
        return fields, files

    def openai_images_edit(self, raw):
        try:
            fields, files = self.parse_multipart(raw)
            parse_error = None
        except (ValueError, UnicodeDecodeError) as e:
            fields, files, parse_error = {}, [], str(e)
        self.record("openai.images_edit", raw[:200], {
            "fields": fields, "parse_error": parse_error,
            "content_type": self.headers.get("Content-Type"),
            "files": [{k: v for k, v in f.items() if k != "data"} for f in files]}, fields.get("model"))
        if self.command != "POST":
            return self.send_json(*openai_error(405, "Method not allowed."))
        err = self.openai_auth()
        if err:
            return self.send_json(*err)
        if parse_error is not None:
            return self.send_json(*openai_error(400, "Could not parse multipart form: " + parse_error))
        for name in list(fields) + [f["name"] for f in files]:
            if name not in OPENAI_EDIT_FIELDS:
                return self.send_json(*openai_error(400, f"Unrecognized request argument supplied: {name}"))
        for name in fields:
            if name in ("image", "image[]", "mask"):
                return self.send_json(*openai_error(400, f"Invalid type for '{name}': expected a file.",
                                                    param=name))
        err = self.check_image_options(fields)
        if err:
            return self.send_json(*err)
        images = [f for f in files if f["name"] in ("image", "image[]")]
        if not images:
            return self.send_json(*openai_error(400, "Missing required parameter: 'image'.", param="image",
                                                ecode="missing_required_parameter"))
        model = fields.get("model", "dall-e-2")
        if len(images) > (16 if model.startswith("gpt-image") else 1):
            return self.send_json(*openai_error(400, "Too many images provided.", param="image"))
        for f in images:
            if f["content_type"] not in ("image/png", "image/jpeg", "image/webp"):
                return self.send_json(*openai_error(
                    400, f"Invalid file 'image': unsupported mimetype ('{f['content_type']}'). Supported file "
                         "formats are 'image/jpeg', 'image/png', and 'image/webp'.", param="image",
                    ecode="unsupported_file_mimetype"))
        reply = self.scripted("openai.images_edit")
        if reply is not None:
            return self.play(reply)
        self.send_json(200, self.image_reply(fields))

    # --- Kling ----------------------------------------------------------
    def kling_auth(self):
        """Checks the Bearer JWT; returns (token claims, error) with error an (HTTP status, body) pair."""
        auth = self.headers.get("Authorization")
        if not auth:
            return None, (401, kling_body(1001, "Authorization is empty"))
        if not auth.startswith("Bearer ") or auth.count(" ") != 1:
            return None, (401, kling_body(1002, "Authorization is invalid"))
        token = auth[len("Bearer "):]
        try:
            head64, claims64, sig64 = token.split(".")
            header_raw = b64url_decode(head64).decode()
            claims_raw = b64url_decode(claims64).decode()
            header, claims = json.loads(header_raw), json.loads(claims_raw)
            signature = b64url_decode(sig64)
        except (ValueError, UnicodeDecodeError, binascii.Error):
            return None, (401, kling_body(1002, "Authorization is invalid"))
        if "=" in token or header != {"alg": "HS256", "typ": "JWT"}:
            return None, (401, kling_body(1002, "Authorization is invalid"))
        secret = STATE["kling_keys"].get(claims.get("iss"))
        if secret is None:
            return None, (401, kling_body(1000, "Authentication failed"))
        expected = hmac.new(secret.encode(), f"{head64}.{claims64}".encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, signature):
            return None, (401, kling_body(1000, "Authentication failed"))
        now = time.time()
        if not isinstance(claims.get("nbf"), int) or claims["nbf"] > now:
            return None, (401, kling_body(1003, "Authorization is not yet valid"))
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= now:
            return None, (401, kling_body(1004, "Authorization has expired"))
        return {"header_raw": header_raw, "claims_raw": claims_raw, "claims": claims}, None

    def kling_record(self, route, raw, body, jwt):
        with LOCK:
            STATE["requests"].append({
                "route": route, "method": self.command, "path": self.path, "model": None,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body if body is not None else raw.decode("utf-8", "replace")[:2000], "jwt": jwt,
            })

    def kling_invalid(self, message):
        return self.send_json(400, kling_body(1201, message))

    def kling_create(self, raw):
        body, perr = self.json_body(raw)
        jwt, err = self.kling_auth()
        shown = dict(body) if isinstance(body, dict) else None
        if shown and isinstance(shown.get("image"), str):
            shown["image_length"] = len(shown["image"])
            shown["image"] = shown["image"][:64]
        self.kling_record("kling.create", raw, shown, jwt)
        if self.command != "POST":
            return self.send_json(404, kling_body(1202, "Invalid request method"))
        if err:
            return self.send_json(*err)
        if perr is not None or not isinstance(body, dict):
            return self.send_json(400, kling_body(1200, "Invalid request parameters"))
        for name in body:
            if name not in KLING_MEMBERS:
                return self.kling_invalid(f"Invalid request parameters: unknown field {name}")
        model = body.get("model_name", "kling-v1")
        if model not in KLING_MODELS:
            return self.send_json(404, kling_body(1203, f"model_name {model} not found"))
        image = body.get("image")
        if not isinstance(image, str) or not image:
            return self.kling_invalid("image is required")
        if image.startswith("data:") or not is_b64(image):
            return self.kling_invalid("image must be Base64 without a data: prefix, or a URL")
        data = base64.b64decode(image)
        info = image_size(data)
        if info is None:
            return self.kling_invalid("image format must be jpg, jpeg or png")
        _, w, h = info
        if len(data) > 10 * 1024 * 1024 or min(w, h) < 300 or not 1 / 2.5 <= w / h <= 2.5:
            return self.kling_invalid("image must be at most 10MB, at least 300px, with aspect ratio 1:2.5 to 2.5:1")
        prompt = body.get("prompt", "")
        if not isinstance(prompt, str) or len(prompt) > 2500:
            return self.kling_invalid("prompt cannot exceed 2500 characters")
        cfg = body.get("cfg_scale", 0.5)
        if not isinstance(cfg, (int, float)) or isinstance(cfg, bool) or not 0 <= cfg <= 1:
            return self.kling_invalid("cfg_scale must be between 0 and 1")
        if body.get("mode", "std") not in ("std", "pro"):
            return self.kling_invalid("mode must be std or pro")
        if body.get("duration", "5") not in ("5", "10"):
            return self.kling_invalid("duration must be the string \"5\" or \"10\"")
        reply = self.scripted("kling.create")
        if reply is not None:
            return self.play(reply)
        task_id = str(uuid.uuid4().int)[:18]
        stamp = int(time.time() * 1000)
        with LOCK:
            STATE["kling_tasks"][task_id] = {"queries": 0, "created": stamp, "duration": body.get("duration", "5")}
        self.send_json(200, kling_body(0, "SUCCEED", {
            "task_id": task_id, "task_status": "submitted", "task_info": {}, "created_at": stamp,
            "updated_at": stamp}))

    def kling_query(self, path, raw):
        jwt, err = self.kling_auth()
        self.kling_record("kling.query", raw, None, jwt)
        if self.command != "GET":
            return self.send_json(404, kling_body(1202, "Invalid request method"))
        if err:
            return self.send_json(*err)
        reply = self.scripted("kling.query")
        if reply is not None:
            return self.play(reply)
        task_id = path.rsplit("/", 1)[-1]
        with LOCK:
            task = STATE["kling_tasks"].get(task_id)
            if task is not None:
                statuses = STATE["kling_statuses"]
                status = statuses[min(task["queries"], len(statuses) - 1)]
                task["queries"] += 1
        if task is None:
            return self.send_json(404, kling_body(1203, "task not found"))
        data = {"task_id": task_id, "task_status": status, "task_status_msg": "", "task_info": {},
                "created_at": task["created"], "updated_at": int(time.time() * 1000)}
        if status.lower() in ("succeed", "success", "completed"):
            host = self.headers.get("Host")
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            data["task_result"] = {"videos": [{"id": str(uuid.uuid4()), "duration": task["duration"],
                                               "url": f"{scheme}://{host}/kling/videos/{task_id}.mp4"}]}
            data["final_unit_deduction"] = "1"
        elif status.lower() == "failed":
            data["task_status_msg"] = STATE["kling_fail_msg"]
        self.send_json(200, kling_body(0, "SUCCEED", data))

    def kling_video(self, path):
        self.record("kling.video", b"", None)
        reply = self.scripted("kling.video")
        if reply is not None:
            return self.play(reply)
        task_id = path.rsplit("/", 1)[-1].removesuffix(".mp4")
        if task_id not in STATE["kling_tasks"] or not STATE["kling_video_file"]:
            return self.send_json(404, {"error": "not found"})
        with open(STATE["kling_video_file"], "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # --- Anthropic ------------------------------------------------------
    def anthropic_messages(self, raw):
        body, perr = self.json_body(raw)
        self.record("anthropic.messages", raw, body, body.get("model") if isinstance(body, dict) else None)
        rid = {"request-id": "req_" + uuid.uuid4().hex[:24]}
        key = self.headers.get("x-api-key")
        if not key:
            return self.send_json(*anthropic_error(401, "authentication_error", "x-api-key header is required"), rid)
        if key not in STATE["anthropic_keys"]:
            return self.send_json(*anthropic_error(401, "authentication_error", "invalid x-api-key"), rid)
        version = self.headers.get("anthropic-version")
        if not version:
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "anthropic-version: header is required"), rid)
        if version not in ("2023-06-01", "2023-01-01"):
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   f"anthropic-version: invalid version {version}"), rid)
        if perr is not None or not isinstance(body, dict):
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "There was an issue with your request body."), rid)
        for name in body:
            if name not in ANTHROPIC_MEMBERS:
                return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                       f"{name}: Extra inputs are not permitted"), rid)
        for name in ("model", "max_tokens", "messages"):
            if name not in body:
                return self.send_json(*anthropic_error(400, "invalid_request_error", f"{name}: Field required"),
                                      rid)
        if not isinstance(body["max_tokens"], int) or body["max_tokens"] < 1:
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "max_tokens: Input should be a valid integer"), rid)
        messages = body["messages"]
        if not isinstance(messages, list):
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "messages: Input should be a valid list"), rid)
        for i, m in enumerate(messages):
            if not isinstance(m, dict):
                return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                       f"messages.{i}: Input should be a valid dictionary"), rid)
            for name in m:
                if name not in ("role", "content"):
                    return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                           f"messages.{i}.{name}: Extra inputs are not permitted"),
                                          rid)
            if m.get("role") not in ("user", "assistant"):
                return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                       f"messages.{i}.role: Input should be 'user' or 'assistant'"),
                                      rid)
            if not isinstance(m.get("content"), (str, list)):
                return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                       f"messages.{i}.content: Field required"), rid)
        if "system" in body and not isinstance(body["system"], (str, list)):
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "system: Input should be a valid string"), rid)
        if not messages:
            return self.send_json(*anthropic_error(400, "invalid_request_error",
                                                   "messages: at least one message is required"), rid)
        if body["model"] not in ANTHROPIC_MODELS:
            return self.send_json(*anthropic_error(404, "not_found_error", f"model: {body['model']}"), rid)
        reply = self.scripted("anthropic.messages")
        if reply is not None:
            return self.play(reply, rid)
        last = next((m["content"] for m in reversed(messages) if m["role"] == "user"), "")
        if STATE["anthropic_blocks"] is not None:
            blocks = STATE["anthropic_blocks"]
        else:
            text = STATE["reply_text"] if STATE["reply_text"] is not None else f"Claude falso: {last}"
            blocks = [{"type": "text", "text": text}]
        self.send_json(200, {
            "id": "msg_" + uuid.uuid4().hex[:24], "type": "message", "role": "assistant", "content": blocks,
            "model": body["model"], "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 20},
        }, rid)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def control_loop():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            answer = {"ok": True}
            name = cmd.get("cmd")
            with LOCK:
                if name == "enqueue":
                    STATE["queues"].setdefault(cmd["route"], []).append(
                        {"model": cmd.get("model"), "reply": cmd["reply"]})
                elif name == "set":
                    for k, v in cmd.items():
                        if k != "cmd":
                            STATE[k] = v
                elif name == "requests":
                    answer["requests"] = list(STATE["requests"])
                elif name == "files":
                    answer["files"] = {k: {"state": f["state"], "size": len(f["content"]),
                                           "content_b64": base64.b64encode(f["content"]).decode()}
                                       for k, f in STATE["files"].items()}
                elif name == "reset":
                    STOP.set()
                    reset_state()
                    STOP.clear()
                else:
                    answer = {"ok": False, "error": f"unknown command {name}"}
        except Exception as e:  # report, keep serving
            answer = {"ok": False, "error": repr(e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


def main():
    cert = key = None
    args = sys.argv[1:]
    if "--cert" in args:
        cert = args[args.index("--cert") + 1]
        key = args[args.index("--key") + 1]
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=lambda: server.serve_forever(poll_interval=0.05), daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    control_loop()
    STOP.set()
    server.shutdown()


if __name__ == "__main__":
    main()
