/*
 * Builds the JavaScript that is run in pages, as fixed text with a few values put in, and loads
 * the sample script from disk. The scanner and timing scripts quit when window.chrome.webview is
 * missing, so pageMessageShim has to run before them in a document that lacks it. What the timing
 * script posts has to keep the layout that parseVideoTiming and parseVideoEnd read in
 * page_text.cpp. Strings go in through jsString, so quotes and line breaks in them cannot end the
 * literal.
 */
#include "browser/page_scripts.h"

#include "browser/page_text.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"

#include <fstream>
#include <sstream>

// The shim spells this name out in its own text, so the two have to change together.
const char* const kPageMessageBinding = "__mivoraPostMessage";

// Does nothing when the binding is absent or a webview object already exists, so a second run
// changes nothing. The listener functions are empty: they let a page register without an error,
// but deliver no messages.
std::string pageMessageShim() {
    return R"JS((()=>{const post=window.__mivoraPostMessage;if(typeof post!=='function')return;
const w=window.chrome=window.chrome||{};if(w.webview)return;
w.webview={postMessage:(m)=>{if(typeof m==='string')post(m);},addEventListener:()=>{},removeEventListener:()=>{}};})();)JS";
}

// Wraps XMLHttpRequest.send and fetch, and scans the document's HTML once when it is parsed. scan
// undoes JSON and HTML escapes first, so media\/a.mp4 is found as media/a.mp4, then sorts
// addresses by extension. The seen set spans all scans of the document, which keeps an address
// from being reported twice. fetch reads a clone because a response body can be consumed only
// once, and the page still needs its own.
std::string mediaScannerScript() {
    std::string script = R"JS((()=>{const wv=window.chrome&&window.chrome.webview;if(!wv)return;
if(location.protocol!=='http:'&&location.protocol!=='https:')return;
const host=location.hostname;if(host===__OWN__||host.endsWith('.'+__OWN__))return;
if(location.pathname.startsWith(__LIVE__))return;
const seen=new Set();const quick=/\.(webm|mp4|m4v|mov|mp3|ogg|wav)/i;
const re=/(?:https?:)?\/\/[^\s"'`<>()\\]+?\.(webm|mp4|m4v|mov|mp3|ogg|wav)(?:\?[^\s"'`<>()\\]*)?(?=[\s"'`<>()\\]|$)/gi;
const scan=(t)=>{try{if(typeof t!=='string'||t.length<12||t.length>4000000||seen.size>=40||!quick.test(t))return;
t=t.replace(/\\+\//g,'/').replace(/\\u002f/gi,'/').replace(/&amp;/g,'&');
const videos=[],sounds=[];re.lastIndex=0;let m;
while(seen.size<40&&(m=re.exec(t))!==null){let u;try{u=new URL(m[0],document.baseURI).href;}catch(e){continue;}
if(seen.has(u))continue;seen.add(u);(/^(mp3|ogg|wav)$/i.test(m[1])?sounds:videos).push(u);}
if(videos.length||sounds.length)wv.postMessage('mivora-media\n'+videos.concat(sounds).join('\n'));}catch(e){}};
try{const X=XMLHttpRequest.prototype;const send=X.send;X.send=function(){try{this.addEventListener('load',()=>{try{
const k=this.responseType;if(k===''||k==='text')scan(this.responseText);else if(k==='json')scan(JSON.stringify(this.response));}catch(e){}});}catch(e){}
return send.apply(this,arguments);};}catch(e){}
try{const f=window.fetch;if(typeof f==='function')window.fetch=function(){const p=f.apply(this,arguments);
p.then((r)=>{try{const ct=r.headers.get('content-type')||'';if(/json|text\/html|text\/plain/i.test(ct))r.clone().text().then(scan,()=>{});}catch(e){}},()=>{});return p;};}catch(e){}
document.addEventListener('DOMContentLoaded',()=>{try{scan(document.documentElement.innerHTML);}catch(e){}},{once:true});})();)JS";
    auto put = [&](const std::string& name, std::string_view value) {
        const std::string literal = jsString(value);
        // The search goes on behind the inserted literal, so a value that contained the
        // placeholder would not be replaced again without end. jsString supplies the quotes, which
        // is why the placeholders stand bare in the script.
        for (size_t at = script.find(name); at != std::string::npos; at = script.find(name, at + literal.size()))
            script.replace(at, name.size(), literal);
    };
    put("__OWN__", kOwnDomain);
    put("__LIVE__", kLivePathPrefix);
    return script;
}

// The period is the mean of the media time steps within 20% of their median, so a dropped frame
// does not stretch it: steps of 40, 40, 80 and 40 give 40. The phase is the last media time plus
// the mean distance between display and media times, on the page's performance clock. A step back
// or a jump over 400 ms starts the samples afresh. While the watched video plays, only a larger
// one replaces it. report clears started, so a pause followed by an end posts one message.
std::string videoTimingScript() {
    return R"JS((()=>{const wv=window.chrome&&window.chrome.webview;
if(!wv||!('requestVideoFrameCallback' in HTMLVideoElement.prototype))return;
let watched=null,samples=[],calls=0,started=0,waits=0;
const playing=(v)=>v&&!v.paused&&!v.ended&&v.isConnected;
const area=(v)=>{const r=v.getBoundingClientRect();return r.width*r.height;};
const onFrame=(now,meta)=>{const v=watched;if(!v)return;if(playing(v))v.requestVideoFrameCallback(onFrame);
const rate=v.playbackRate||1;const t=meta.mediaTime*1000/rate;
const last=samples.length?samples[samples.length-1]:null;
if(last&&(last.t>=t||last.t<t-400))samples=[];
samples.push({t:t,d:meta.expectedDisplayTime,n:meta.presentedFrames});if(samples.length>30)samples.shift();
calls++;if(samples.length<4)return;if(samples.length>8&&calls%6!==0)return;
const diffs=[];for(let i=1;i<samples.length;i++)diffs.push(samples[i].t-samples[i-1].t);
const sorted=diffs.slice().sort((a,b)=>a-b);const P=sorted[Math.floor(sorted.length/2)];
const near=diffs.filter(d=>Math.abs(d-P)<0.2*P);if(!near.length)return;
const period=near.reduce((a,b)=>a+b,0)/near.length;
let off=0;for(const s of samples)off+=s.d-s.t;off/=samples.length;
wv.postMessage('mivora-video '+period.toFixed(4)+' '+(off+samples[samples.length-1].t).toFixed(3)+' '+performance.now().toFixed(3));};
const watch=(v)=>{if(v===watched)return;if(playing(watched)&&area(watched)>=area(v))return;
watched=v;samples=[];calls=0;v.requestVideoFrameCallback(onFrame);};
const report=()=>{if(!started||!watched)return;const v=watched;const q=v.getVideoPlaybackQuality?v.getVideoPlaybackQuality():{totalVideoFrames:0,droppedVideoFrames:0};
wv.postMessage('mivora-video end '+q.totalVideoFrames+' '+q.droppedVideoFrames+' '+waits+' '+Math.round(performance.now()-started)+' '+Math.round(v.currentTime*1000)+' '+v.videoWidth+' '+v.videoHeight);
started=0;waits=0;};
document.addEventListener('loadstart',(e)=>{const v=e.target;if(v instanceof HTMLVideoElement&&(v.currentSrc||v.src))wv.postMessage('mivora-video soon');},true);
document.addEventListener('playing',(e)=>{const v=e.target;if(!(v instanceof HTMLVideoElement))return;if(!started){started=performance.now();waits=0;}watch(v);},true);
document.addEventListener('waiting',(e)=>{if(e.target===watched)waits++;},true);
for(const ev of ['ended','pause','emptied'])document.addEventListener(ev,(e)=>{if(e.target===watched)report();},true);
setInterval(()=>{if(started&&watched&&!playing(watched))report();},1000);
window.addEventListener('resize',()=>{for(const v of document.querySelectorAll('video'))if(playing(v))watch(v);});})();)JS";
}

// The first run in a document wraps AudioContext and keeps the real resume in __mivoraResume;
// later runs just set the flag and apply it. Unmuting has to call that saved function on each
// context. The capturing play listener mutes elements that start after the script ran.
std::string muteScript(bool muted) {
    // Audio contexts are tracked from their creation, so a context made
    // before the page is muted is suspended too, and a page cannot resume
    // one while muted.
    std::string flag = muted ? "true" : "false";
    return "(()=>{const w=window;w.__mivoraMuted=" + flag + R"JS(;
if(!w.__mivoraContexts){w.__mivoraContexts=[];const C=w.AudioContext;
if(C){const real=C.prototype.resume;w.__mivoraResume=real;
const M=function(...a){const c=new C(...a);w.__mivoraContexts.push(c);if(w.__mivoraMuted)c.suspend();return c;};
M.prototype=C.prototype;w.AudioContext=M;w.webkitAudioContext=M;
C.prototype.resume=function(){return w.__mivoraMuted?Promise.resolve():real.call(this);};}
document.addEventListener('play',(e)=>{if(w.__mivoraMuted&&e.target)e.target.muted=true;},true);}
const apply=()=>{for(const m of document.querySelectorAll('video,audio'))m.muted=w.__mivoraMuted;
for(const c of w.__mivoraContexts){if(w.__mivoraMuted)c.suspend();else w.__mivoraResume.call(c);}};
if(document.documentElement)apply();else document.addEventListener('DOMContentLoaded',apply,{once:true});})();)JS";
}

// Adds the style at once if the document has a root element, and otherwise waits for
// DOMContentLoaded, since there is nothing to append to yet.
std::string cssScript(const std::string& css) {
    return "(()=>{const css=" + jsString(css) +
           ";const add=()=>{const s=document.createElement('style');s.setAttribute('data-mivora','');s.textContent=css;"
           "(document.head||document.documentElement).appendChild(s)};if(document.documentElement)add();else "
           "document.addEventListener('DOMContentLoaded',add,{once:true});})();";
}

// The detail travels as a string and is parsed in the page, so it is not run as script. Malformed
// JSON throws there and no event is sent.
std::string pageEventScript(const std::string& detailJson) {
    return "dispatchEvent(new CustomEvent('mivora-studio',{detail:JSON.parse(" + jsString(detailJson) + ")}))";
}

namespace {

// An unreadable file gives the same empty string as an empty one; sampleScript treats both as
// missing.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

const std::string& sampleScript() {
    // The static is filled on the first call, and a failed read is kept too: a file added later is
    // not seen until the engine restarts, and the log line appears once.
    static const std::string script = [] {
        std::string path = exeDir() + "/ui/mivora-demo.js";
        if (!fileExists(path)) path = exeDir() + "/../../ui/mivora-demo.js";
        std::string text = readAll(path);
        if (text.empty()) logLine("browser: mivora-demo.js not found, sources have no samples");
        return text;
    }();
    return script;
}
